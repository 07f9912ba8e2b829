// The radio client library's entry points, as the daemon uses them.
//
// On the phone these come from the maker's libvndril-client. The stand-in of the same name
// (vndril_client.cpp) carries the calls to a radio simulator over a local socket in the sandbox.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HRilClient;
// Unsolicited event handler: called by the library with the handle, the payload and its length.
typedef int (*RilUnsolicitedHandler)(HRilClient client, const void* data, size_t datalen);

// The library's own event: the connection to the radio daemon was lost (the radio daemon ended
// or restarted). Registered like a radio event; its handler is called once per lost connection,
// on the library's reader thread, with no payload (null, 0). From then on requests fail (-1)
// until Connect_RILD succeeds again; Connect_RILD must not be called from that handler (it
// returns 5 there), since the connection's reader is the calling thread.
constexpr uint32_t RIL_CLIENT_EVENT_DISCONNECTED = 0xFFFF0001u;

extern "C" {
HRilClient OpenClient_RILD(void);
int RegisterUnsolicitedHandler(HRilClient client, uint32_t id, RilUnsolicitedHandler handler);
int Connect_RILD(HRilClient client);
int InvokeOemRequestHookRaw(HRilClient client, char* data, size_t len);
int CloseClient_RILD(HRilClient client);
}
