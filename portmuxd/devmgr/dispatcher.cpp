// Device-manager command dispatcher: matches the keyword, frames the reply, writes it to the PC.
#include "devmgr/devmgr.h"

#include "common/text.h"
#include "devmgr/commands.h"
#include "devmgr/handlers.h"
#include "platform/log.h"
#include "router/usb_write.h"

#include <cstring>

namespace {

constexpr char kError[] = "\r\nERROR\r\n";
constexpr char kOk[] = "\r\nOK\r\n";
// The monitor hands over at most this many received bytes, so that two zero bytes follow them.
constexpr int kMaxReceived = PM_DEVMGR_BUF_SIZE - 2;

using Handler = int (*)(char* buf, int len);

struct Command {
    const char* keyword;
    size_t keyword_len;
    const char* log_message;
    const char* prefix; // nullptr: none
    Handler handler;    // nullptr: "ATZ", answered by the dispatcher itself
};

#define PM_DEVMGR_TABLE_ROW(keyword, log, prefix, handler)                                         \
    Command{keyword, sizeof(keyword) - 1, log, prefix, handler},

constexpr Command kCommands[] = {PM_DEVMGR_COMMANDS(PM_DEVMGR_TABLE_ROW)};
static_assert(sizeof kCommands / sizeof kCommands[0] == kDevmgrKeywordCount);

const Command* find_command(const char* buf, size_t len) {
    for (const Command& c : kCommands) {
        if (len >= c.keyword_len && pm_strnicmp(buf, c.keyword, c.keyword_len) == 0)
            return &c;
    }
    return nullptr;
}

} // namespace

int pm_devmgr_append(char* buf, int len, const char* data, size_t n) {
    if (len < 0 || len >= PM_DEVMGR_BUF_SIZE)
        return len < 0 ? 0 : PM_DEVMGR_BUF_SIZE;
    size_t room = static_cast<size_t>(PM_DEVMGR_BUF_SIZE - len);
    if (n > room)
        n = room;
    std::memcpy(buf + len, data, n);
    return len + static_cast<int>(n);
}

int pm_devmgr_append_text(char* buf, int len, const char* text) {
    return pm_devmgr_append(buf, len, text, std::strlen(text));
}

int pm_reply_devconinfo_after_toru_start(char* buf, int len) {
    pm_process_toru_app(1);
    return pm_reply_devconinfo(buf, len);
}

int pm_process_devmgr_command(char* buf, int len) {
    PM_LOG("processing AT command of length %d \n", len);
    if (buf)
        PM_LOG("-------- buffer is =%.*s\n", static_cast<int>(strnlen(buf, PM_DEVMGR_BUF_SIZE)),
               buf);
    else
        PM_LOG("-------- buffer is =%s\n", "(null)");
    if (len == 1)
        return -1;
    // More than the monitor can hand over would leave no room behind the echo.
    if (!buf || len <= 0 || len > kMaxReceived) {
        PM_LOG("Invalid AT command buffer/length !!! \n");
        return -1;
    }

    const Command* cmd = find_command(buf, static_cast<size_t>(len));
    if (!cmd) {
        PM_LOG("Unsupported Request\n");
        // The ERROR line is what the PC acts on, so the echo gives way when both do not fit.
        int n = len;
        if (n + 9 > PM_DEVMGR_BUF_SIZE)
            n = PM_DEVMGR_BUF_SIZE - 9;
        std::memcpy(buf + n, kError, 9);
        pm_usb_write(usb_fd, buf, n + 9);
        return 0;
    }

    PM_LOG("%s", cmd->log_message);
    if (!cmd->handler) {
        pm_usb_write(usb_fd, kOk, 6);
        return 0;
    }
    if (cmd->prefix)
        len = pm_devmgr_append_text(buf, len, cmd->prefix);
    int r = cmd->handler(buf, len);
    if (r < 0)
        r = 0;
    if (r > PM_DEVMGR_BUF_SIZE)
        r = PM_DEVMGR_BUF_SIZE;
    pm_usb_write(usb_fd, buf, r);
    pm_usb_write(usb_fd, kOk, 6);
    return 0;
}
