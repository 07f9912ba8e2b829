// USB connection status server.
#include "router/usb_status.h"

#include "platform/clock.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "router/oem.h"
#include "router/pcsync.h"
#include "router/state.h"
#include "vndril_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr char kConfigured[] = "USB_STATE_CONFIGURED";
// The middle byte is zero, so this is no C string: it has to be sent with its explicit length of
// 3.
constexpr char kDisconnectPacket[3] = {static_cast<char>(0x81), 0x00, 0x03};
} // namespace

// The switch file is read first and the state file only when the switch holds "PDA". Any file that
// cannot be opened counts as offline. Only a state that was opened and is not configured can also
// end a PC-sync exchange; the earlier returns leave data_path alone.
int PmReadUsbStatus() {
    std::string sel_path = pm_path("/sys/class/vnd/switch/usb_sel");
    int fd = ::open(sel_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PM_LOG("Opening of the usb select file failed fd is %d & errno is %d\n", fd, errno);
        return 0;
    }
    char sel[257];
    // At most 256 of the 257 zeroed bytes are filled, so the text stays terminated. A failed read
    // leaves it empty, which fails the "PDA" search below.
    std::memset(sel, 0, sizeof sel);
    ssize_t n = ::read(fd, sel, 256);
    PM_LOG(" fd is %d Content read is [%s]  length is %d  \n", fd, sel, static_cast<int>(n));
    ::close(fd);
    if (!std::strstr(sel, "PDA"))
        return 0;

    std::string state_path = pm_path("/sys/class/vnd/switch/usb_state");
    fd = ::open(state_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PM_LOG("PmReadUsbStatus File Open failed");
        std::perror("open failed()");
        return 0;
    }
    PM_LOG("PmReadUsbStatus File Open success");
    char state[22];
    std::memset(state, 0, sizeof state);
    // One byte stays zero here too. A failed read leaves an empty state, which is handled as not
    // configured.
    n = ::read(fd, state, 21);
    PM_LOG("PmReadUsbStatus %d characters Buffer from USB file %s\n", static_cast<int>(n), state);
    ::close(fd);
    // 20 is the full length of kConfigured, so a trailing newline is ignored while the 19
    // characters of "USB_STATE_CONFIGURE" do not match.
    if (std::strncmp(state, kConfigured, 20) == 0) {
        PM_LOG("PmReadUsbStatus returns true USB is online \n");
        return 1;
    }
    PM_LOG("PmReadUsbStatus returns false USB is offline \n");
    // The path goes back to default after the send, so a further offline check does not send the
    // packet again.
    if (data_path == DATA_PATH_PC_SYNC) {
        PM_LOG("Sending PC-SYNC Disconnect \n");
        // The copy adds the terminator that %s needs; the log text still stops at the packet's
        // zero byte.
        char shown[4] = {kDisconnectPacket[0], kDisconnectPacket[1], kDisconnectPacket[2], 0};
        PM_LOG("buf %s \n", shown);
        pm_pcsync_send(kDisconnectPacket, 3);
        data_path = DATA_PATH_DEFAULT;
        PM_LOG("Resetting path to Default \n");
    }
    PM_LOG("PmReadUsbStatus returns false USB is offline \n");
    return 0;
}

int pm_usb_status_listen() {
    PM_LOG("__initialize_usb_ipc\n");
    PmLocalServerStep failed = PmLocalServerStep::None;
    int s = pm_socket_local_server("/data/.usb_stream", 1, &failed);
    if (s < 0) {
        // perror reports errno as the failed step left it, so no other call may come before it.
        if (failed == PmLocalServerStep::Socket)
            PM_LOG("sock create error\n");
        else if (failed == PmLocalServerStep::Bind)
            std::perror("bind error: ");
        else
            std::perror("listen error: ");
        std::exit(1);
    }
    return s;
}

void pm_usb_status_pass(int server) {
    bool first = usb_status_first_pass;
    if (!first) {
        PM_LOG("__initialize_usb_ipc before accept \n");
        // Blocks until a client connects. A failed accept does not end the pass: it still waits
        // and reports.
        int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        PM_LOG("__initialize_usb_ipc after accept \n");
        if (c >= 0) {
            char byte;
            ssize_t r;
            // Only the end of the wait matters, not the byte: a client that closes without writing
            // counts as well.
            do {
                r = ::read(c, &byte, 1);
            } while (r < 0 && errno == EINTR);
            PM_LOG("__initialize_usb_ipc after read \n");
            ::close(c);
        }
    }
    // The files are read after the delay, so the report carries the state at its end.
    pm_sleep_s(first ? 30 : 2);
    int status = PmReadUsbStatus();
    char request[6];
    int len = pm_oem_usb_status(request, status != 0);
    if (status) {
        PM_LOG("usb connection is true \n");
        // A failed request is only logged; the next report comes with the next pass.
        int r = InvokeOemRequestHookRaw(ril_client, request, static_cast<size_t>(len));
        if (r == 0)
            PM_LOG("InvokeOemRequestHookRaw usbstatus true is success\n");
        else
            PM_LOG("InvokeOemRequestHookRaw usbstatus true is failure %d\n", r);
    } else {
        PM_LOG("usb connection is false \n");
        int r = InvokeOemRequestHookRaw(ril_client, request, static_cast<size_t>(len));
        if (r == 0)
            PM_LOG("InvokeOemRequestHookRaw usbstatus false is success\n");
        else
            PM_LOG("InvokeOemRequestHookRaw usbstatus false is failure %d\n", r);
    }
    usb_status_first_pass = false;
}

void __initialize_usb_ipc() {
    int server = pm_usb_status_listen();
    for (;;)
        pm_usb_status_pass(server);
}
