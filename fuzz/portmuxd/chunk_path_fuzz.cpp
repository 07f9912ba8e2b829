// Fuzz target: a chunk from the PC on the USB monitor's path, as the monitor routes a chunk
// with no path in force: the classification (pm_get_data_path over usb_rx_buf), the dial gate
// with the two properties it reads, and the device-management dispatch with its reply.
//
// Input: one byte that sets the gate's properties, then chunks, each a 16-bit little-endian
// length and that many bytes (a short last record is a chunk of what is left). The transfer
// state of the device profiles lives on from chunk to chunk within one input, as on the phone.
//
// The two restart commands end in the platform's restart, which ends the daemon. Here the
// restart is this file's own: it throws, so the restart handler's loop ends and the next input
// runs. It is linked in place of the sandbox stand-in (the one symbol of platform/restart.cpp).
#include "fuzz_sandbox.h"

#include "devmgr/devmgr.h"
#include "devmgr/handlers.h"
#include "platform/restart.h"
#include "router/path.h"
#include "router/state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct RestartRequested {};

constexpr int kReadMax = 65535;  // the monitor reads at most this much at once
constexpr int kCmdBufSize = 300; // the monitor's command buffer

// Unset (an empty file reads as no value), the values the daemon looks for, and one it must not
// take for them.
const char* const kPropValues[] = {"", "true", "false", "TRUE"};

void set_gate_properties(uint8_t config) {
    static int last = -1;
    if (last == config)
        return;
    last = config;
    pmfuzz::set_property("gsm.allowIS.set", kPropValues[config & 3]);
    pmfuzz::set_property("gsm.defaultpdpcontext.active", kPropValues[(config >> 2) & 3]);
}

// One chunk of `n` bytes (n >= 1), routed as the monitor routes it with no path in force.
void route(const uint8_t* data, int n) {
    std::memset(usb_rx_buf, 0, static_cast<size_t>(kReadMax) + 1);
    std::memcpy(usb_rx_buf, data, static_cast<size_t>(n));
    // One byte, or two ending in CR (or CR LF), go to the modem unclassified.
    if (n == 1 ||
        (n == 2 && (usb_rx_buf[1] == '\r' || (usb_rx_buf[0] == '\r' && usb_rx_buf[1] == '\n'))))
        return;
    int path = pm_get_data_path();
    if (path < DATA_PATH_DEFAULT || path > DATA_PATH_BLOCKED)
        std::abort();
    if (path != DATA_PATH_PM_DEVICE_MANAGER)
        return;
    if (static_cast<unsigned char>(usb_rx_buf[n - 1]) == 0x03 || n > kCmdBufSize - 2)
        return;
    char cmd_buf[kCmdBufSize] = {};
    std::memcpy(cmd_buf, usb_rx_buf, static_cast<size_t>(n));
    try {
        pm_process_devmgr_command(cmd_buf, n);
    } catch (const RestartRequested&) {
    }
}

} // namespace

int pm_platform_restart(const char*) {
    throw RestartRequested{};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pmfuzz::make_sandbox();
    pmfuzz::capture_usb();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    set_gate_properties(data[0]);
    if (gDevFileInfo.fd)
        std::fclose(gDevFileInfo.fd);
    gDevFileInfo = DevFileInfo{};
    size_t at = 1;
    while (at < size) {
        size_t len = size - at;
        const uint8_t* chunk = data + at + 2;
        if (len >= 2) {
            size_t want = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
            len -= 2;
            if (want < len)
                len = want;
        } else {
            chunk = data + at;
        }
        if (len > static_cast<size_t>(kReadMax))
            len = kReadMax;
        if (len > 0)
            route(chunk, static_cast<int>(len));
        at = static_cast<size_t>(chunk - data) + len;
    }
    pmfuzz::take_usb();
    if (gDevFileInfo.fd)
        std::fclose(gDevFileInfo.fd);
    gDevFileInfo = DevFileInfo{};
    return 0;
}
