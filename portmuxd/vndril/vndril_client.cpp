// Placeholder stand-in for the radio client library (every call fails) until the radio
// simulator's wire lands.
#include "vndril_client.h"
extern "C" {
HRilClient OpenClient_RILD(void) { return nullptr; }
int RegisterUnsolicitedHandler(HRilClient, uint32_t, RilUnsolicitedHandler) { return -1; }
int Connect_RILD(HRilClient) { return -1; }
int InvokeOemRequestHookRaw(HRilClient, char*, size_t) { return -1; }
int CloseClient_RILD(HRilClient) { return -1; }
}
