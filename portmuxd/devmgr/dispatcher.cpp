// Device-manager command dispatcher: matches the keyword, frames the reply, writes it to the PC.
// (Initial version: the framing of "ATZ" and of unrecognised commands; the handlers of the
// remaining keywords are filled in by the device-manager work.)
#include "devmgr/devmgr.h"

#include "devmgr/commands.h"
#include "platform/log.h"
#include "router/state.h"
#include "router/usb_port.h"

#include <cstring>

namespace {
constexpr char kError[] = "\r\nERROR\r\n";
constexpr char kOk[] = "\r\nOK\r\n";
} // namespace

int pm_process_devmgr_command(char* buf, int len) {
    PM_LOG("processing AT command of length %d \n", len);
    PM_LOG("-------- buffer is =%s\n", buf ? buf : "(null)");
    if (len == 1)
        return -1;
    if (!buf || len <= 0) {
        PM_LOG("Invalid AT command buffer/length !!! \n");
        return -1;
    }
    size_t n = static_cast<size_t>(len);
    if (n >= 3 && pm_strnicmp(buf, "ATZ", 3) == 0) {
        PM_LOG("ATZ Request\n");
        pm_usb_write(usb_fd, kOk, 6);
        return 0;
    }
    PM_LOG("Unsupported Request\n");
    if (n + 9 > static_cast<size_t>(PM_DEVMGR_BUF_SIZE))
        n = PM_DEVMGR_BUF_SIZE - 9;
    std::memcpy(buf + n, kError, 9);
    pm_usb_write(usb_fd, buf, static_cast<int>(n + 9));
    return 0;
}
