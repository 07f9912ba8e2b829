// OEM requests to the radio side: the client handle and the request framing.
#include "router/oem.h"

#include <cstring>

// Holds the shared client handle and builds requests in buffers the caller owns; nothing is sent
// here. The broadcast and USB status builders each prepare a payload and leave the header and
// bounds check to the common framing function.
RouterWord<void*> ril_client{nullptr};

int pm_oem_frame(char* out, size_t cap, uint8_t main_id, uint8_t sub_id, const void* payload,
                 size_t payload_len) {
    size_t total = OEM_HEADER_SIZE + payload_len;
    // Checked before the first byte is written, so a refused request leaves the buffer untouched.
    if (total > cap || total > 0xFFFF)
        return -1;
    out[0] = static_cast<char>(main_id);
    out[1] = static_cast<char>(sub_id);
    // High byte first: a total of 304 is stored as 0x01, 0x30.
    out[2] = static_cast<char>((total >> 8) & 0xFF);
    out[3] = static_cast<char>(total & 0xFF);
    if (payload_len)
        std::memcpy(out + OEM_HEADER_SIZE, payload, payload_len);
    return static_cast<int>(total);
}

int pm_oem_broadcast(char (&out)[OEM_BROADCAST_BUF_SIZE], const char* text) {
    std::memset(out, 0, sizeof out);
    size_t len = std::strlen(text);
    // The limit is 256 - 4 - 1 = 251 characters.
    if (len > OEM_BROADCAST_BUF_SIZE - OEM_HEADER_SIZE - 1)
        return -1;
    // The payload is the text with its terminating zero byte.
    return pm_oem_frame(out, sizeof out, OEM_BROADCAST_MAIN_ID, OEM_BROADCAST_SUB_ID, text,
                        len + 1);
}

int pm_oem_usb_status(char (&out)[6], bool configured) {
    // With the 4-byte header these two bytes fill the 6-byte buffer exactly.
    const char payload[2] = {0x01, static_cast<char>(configured ? 1 : 0)};
    return pm_oem_frame(out, sizeof out, OEM_USB_STATUS_MAIN_ID, OEM_USB_STATUS_SUB_ID, payload,
                        sizeof payload);
}
