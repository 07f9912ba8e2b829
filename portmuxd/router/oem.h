// OEM requests to the radio side: the radio client library's handle that every part sends them
// through, and their framing (main id, sub id, a 16-bit big-endian total length, header
// included, then the payload). The router opens and closes the client (router/ril.h); the
// other parts only send through it.
#pragma once

#include "router/word.h"

#include <cstddef>
#include <cstdint>

extern RouterWord<void*> ril_client; // radio client library handle, null while unbound

constexpr size_t OEM_HEADER_SIZE = 4;
constexpr size_t OEM_BROADCAST_BUF_SIZE = 256;
constexpr uint8_t OEM_BROADCAST_MAIN_ID = 0x17;
constexpr uint8_t OEM_BROADCAST_SUB_ID = 0x00;
constexpr uint8_t OEM_USB_STATUS_MAIN_ID = 0x09;
constexpr uint8_t OEM_USB_STATUS_SUB_ID = 0x02;

// Frames `payload` into `out` (`cap` bytes). Returns the total length, or -1 when it does not
// fit or exceeds the 16-bit length field.
int pm_oem_frame(char* out, size_t cap, uint8_t main_id, uint8_t sub_id, const void* payload,
                 size_t payload_len);

// The broadcast request: the text and one zero byte, in a zero-filled 256-byte buffer.
// Returns text length + 5, or -1 for a text longer than 251 bytes.
int pm_oem_broadcast(char (&out)[OEM_BROADCAST_BUF_SIZE], const char* text);

// The USB status request (6 bytes): payload 0x01 then 1 (configured) or 0.
int pm_oem_usb_status(char (&out)[6], bool configured);
