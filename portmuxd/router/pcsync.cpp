// PC-sync channel.
#include "router/pcsync.h"

#include "common/text.h"
#include "devmgr/devmgr.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/peer_scope.h"
#include "router/state.h"
#include "router/usb_write.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr char kStartKeyword[] = "AT+SYNCML=ZYNEXSTART";
constexpr char kDisconnectPacket[3] = {static_cast<char>(0x81), 0x00, 0x03};

std::atomic<const char*> g_peer_name{PCSYNC_PEER_NAME};

// An exchange's end and the next exchange's start are serialised. The end (the path back to the
// default, the close, SIGUSR2, the stop broadcasts) runs whole under this lock. A PC chunk for
// the peer takes it before it looks for the connection, and a start keeps it while it claims the
// path and sends SIGUSR1: a start that comes while an end is under way is made after that end,
// so its SIGUSR1 follows the end's SIGUSR2 and no store of the end undoes its path. The accept
// holds it from its check of the path until the connection is in place. Taken before
// pcsync_client_lock; never held across a send to the peer or a write to the PC (though the end,
// when it closes the connection, waits for a send to the peer that holds pcsync_client_lock).
std::mutex g_exchange_lock;

void pcsync_cleanup(void*) {
    PM_LOG("Inside cancellation cleanup handler of pcsync thread\n");
}

// The end of the exchange: the path back to the default (`why` is its log line), then the
// connection's end.
void end_exchange(const char* why) {
    std::lock_guard<std::mutex> ending(g_exchange_lock);
    data_path = DATA_PATH_DEFAULT;
    PM_LOG("%s", why);
    pm_pcsync_disconnect();
}

void forward_to_pc(const char* buf, ssize_t n) {
    if (usb_link_state == 2) {
        PM_LOG("Sending data to USB\n");
        pm_usb_write(usb_fd, buf, static_cast<int>(n));
    }
}

// The relay loop for one connection; returns when the connection has been ended.
void relay(int sock) {
    char buf[PCSYNC_RX_BUF_SIZE + 1];
    for (;;) {
        fd_set rfds;
        FD_ZERO(&rfds);
        int s;
        if (sock < 0 || sock >= FD_SETSIZE) {
            s = -1;
        } else {
            FD_SET(sock, &rfds);
            s = ::select(sock + 1, &rfds, nullptr, nullptr, nullptr);
        }
        if (s < 0) {
            end_exchange("path changed to default\n");
            return;
        }
        PM_LOG("******* Received data notification *******\n");
        std::memset(buf, 0, sizeof buf);
        ssize_t n = ::recv(sock, buf, PCSYNC_RX_BUF_SIZE, 0);
        if (n <= 0) {
            if (n == 0)
                PM_LOG("Connection with pc-sync closed\n");
            else
                std::perror("recv error: ");
            end_exchange("path changed to default\n");
            return;
        }
        PM_LOG("received %d bytes\n", static_cast<int>(n));
        PM_LOG("message:%s\n", buf);
        const auto* b = reinterpret_cast<const unsigned char*>(buf);
        bool ends = n == 3 && b[0] == 0xA0 && b[1] == 0x00 && b[2] == 0x03;
        if (!ends)
            forward_to_pc(buf, n);
        if (n == 3) {
            PM_LOG("against 0x81 00 03, received %d bytes\n", static_cast<int>(n));
            PM_LOG("against 0x81 00 03, message:%x %x %x\n", b[0], b[1], b[2]);
        }
        if (ends) {
            // The peer's answer goes to the PC once the exchange has ended: whatever the PC
            // sends after it, a new start included, comes after the end.
            end_exchange("hubzynex client socket closeing and path changed to\tdefault\n");
            forward_to_pc(buf, n);
            return;
        }
    }
}

// Returns normally only after an accept failure (the thread then ends through its clean-up).
void accept_loop() {
    for (;;) {
        int server = pcsync_server_sock;
        PM_LOG("Waiting for connection request\n");
        PM_LOG(" Value of server socket is %d\n", server);
        int sock = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            PM_LOG("accept error %d \n", errno);
            data_path = DATA_PATH_DEFAULT;
            PM_LOG("path changed to default\n");
            return;
        }
        if (!pm_pcsync_peer_allowed(sock)) {
            ::close(sock);
            continue;
        }
        bool taken = false;
        {
            std::lock_guard<std::mutex> exchange(g_exchange_lock);
            if (data_path == DATA_PATH_PC_SYNC) {
                std::lock_guard<std::mutex> lock(pcsync_client_lock);
                pcsync_client_sock = sock;
                taken = true;
            }
        }
        if (!taken) {
            ::close(sock);
            pcsync_client_sock = -1;
            PM_LOG("connection established when zynexstar is not recieved !\n");
            continue;
        }
        PM_LOG("connection established!\n");
        relay(sock);
    }
}

// pm_pcsync_send; `*unexpected` becomes true when the data found no peer and was no start.
int pcsync_send(const char* data, int len, bool* unexpected) {
    PM_LOG("Sending data to PC-sync: Len = [%d]\n", len);
    if (!data || len == 0)
        return 0;
    std::unique_lock<std::mutex> exchange(g_exchange_lock);
    {
        std::lock_guard<std::mutex> lock(pcsync_client_lock);
        int sock = pcsync_client_sock;
        if (sock != -1) {
            exchange.unlock(); // the send may wait for the peer to take the data
            PM_LOG("Sending data to pc-sync socket\n");
            if (::send(sock, data, static_cast<size_t>(len), MSG_NOSIGNAL) < 0) {
                std::perror("send to pcsync failed: ");
                return 0;
            }
            return 1;
        }
    }
    if (len > 19 && pm_strnicmp(data, kStartKeyword, 20) == 0) {
        // An end that ran while this start waited for it put the path back to the default after
        // the monitor had chosen PC-sync for the start: the start takes it again.
        int ended = DATA_PATH_DEFAULT;
        data_path.compare_exchange(ended, DATA_PATH_PC_SYNC);
        PM_LOG("Sending Notification to pc-sync\n");
        return pm_pcsync_notify_start() != -1 ? 1 : 0;
    }
    data_path = DATA_PATH_DEFAULT;
    PM_LOG("unexpect command\n");
    *unexpected = true;
    return 1;
}
} // namespace

const char* pm_pcsync_peer_name() {
    return g_peer_name.load(std::memory_order_relaxed);
}

void pm_pcsync_set_peer_name_for_test(const char* name) {
    g_peer_name.store(name ? name : PCSYNC_PEER_NAME, std::memory_order_relaxed);
}

int pm_pcsync_peer_allowed(int sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) {
        PM_LOG("pc-sync peer credentials unavailable, connection refused\n");
        return 0;
    }
    char name[256];
    pm_read_proc_name(static_cast<int>(cred.pid), name);
    if (std::strcmp(name, pm_pcsync_peer_name()) != 0) {
        PM_LOG("pc-sync connection from pid %d (%s) is not %s, refused\n",
               static_cast<int>(cred.pid), name, pm_pcsync_peer_name());
        return 0;
    }
    return 1;
}

int pm_pcsync_init() {
    PM_LOG("pm_pcsync_init\n");
    pcsync_server_sock = -1;
    pcsync_client_sock = -1;
    pm_init_pcsync_ipc();
    return 1;
}

void pm_init_pcsync_ipc() {
    PM_LOG("pm_init_pcsync_ipc\n");
    pcsync_client_sock = -1;
    PmLocalServerStep failed = PmLocalServerStep::None;
    int s = pm_socket_local_server("/data/.pcsync_stream", 1, &failed);
    if (s < 0) {
        if (failed == PmLocalServerStep::Socket)
            PM_LOG("sock create error\n");
        else if (failed == PmLocalServerStep::Bind)
            std::perror("bind error: ");
        else
            std::perror("listen error: ");
        std::exit(1);
    }
    pcsync_server_sock = s;
}

int pm_pcsync_launch() {
    PM_LOG("pm_pcsync_launch\n");
    pthread_t tid;
    int r = ::pthread_create(&tid, nullptr, pm_pcsync_monitor, nullptr);
    if (r == 0)
        pcsync_thread = tid;
    return r;
}

void* pm_pcsync_monitor(void*) {
    PM_LOG("pm_pcsync_monitor\n");
    pthread_cleanup_push(pcsync_cleanup, nullptr);
    accept_loop();
    pthread_cleanup_pop(1);
    return nullptr;
}

int pm_pcsync_send(const char* data, int len) {
    bool unexpected = false;
    return pcsync_send(data, len, &unexpected);
}

int pm_pcsync_send_chunk(const char* data, int len) {
    bool unexpected = false;
    int r = pcsync_send(data, len, &unexpected);
    return unexpected ? -1 : r;
}

void pm_pcsync_disconnect() {
    PM_LOG("pm_pcsync_disconnect\n");
    {
        std::lock_guard<std::mutex> lock(pcsync_client_lock);
        int sock = pcsync_client_sock;
        if (sock != -1) {
            PM_LOG("Closing socket\n");
            int r = ::close(sock);
            PM_LOG("close returned %d\n", r);
            if (r == -1)
                std::perror("close error: ");
            pcsync_client_sock = -1;
        }
    }
    pm_pcsync_notify_stop();
    if (usb_link_state == 2)
        data_path = DATA_PATH_DEFAULT;
    pm_process_toru_app(0);
}

void pm_pcsync_path_reset() {
    PM_LOG("pcsyncpathreset is called \n");
    if (data_path == DATA_PATH_PC_SYNC) {
        PM_LOG("Sending PC-SYNC Disconnect \n");
        char shown[4] = {kDisconnectPacket[0], kDisconnectPacket[1], kDisconnectPacket[2], 0};
        PM_LOG("buf %s \n", shown);
        pm_pcsync_send(kDisconnectPacket, 3);
        PM_LOG("Set DATA_PATH_NOT_DEFINE\n");
        data_path = DATA_PATH_NOT_DEFINE;
    }
}

int pm_pcsync_notify_start() {
    int pid = pm_find_pid_by_name(pm_pcsync_peer_name());
    if (pid == -1) {
        PM_LOG("PID is minus 1 \n");
        return -1;
    }
    PM_LOG("PID is %d\n", pid);
    return ::kill(pid, SIGUSR1);
}

int pm_pcsync_notify_stop() {
    int pid = pm_find_pid_by_name(pm_pcsync_peer_name());
    if (pid == -1) {
        PM_LOG("PID is minus 1 \n");
        return -1;
    }
    PM_LOG("PID is %d \n", pid);
    return ::kill(pid, SIGUSR2);
}

// The first process of this phone with that name (see platform/peer_scope.h for what "this
// phone" means on a host that runs several sandboxed phones).
int pm_find_pid_by_name(const char* name) {
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > 0x7fffffff)
            continue; // not a process: it has no name, so it never matches
        char proc_name[256];
        pm_read_proc_name(static_cast<int>(pid), proc_name);
        if (std::strcmp(proc_name, name) == 0 &&
            pm_platform_process_on_this_phone(static_cast<int>(pid))) {
            found = static_cast<int>(pid);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void pm_parse_proc_name(FILE* f, char* out) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '(') {
    }
    size_t n = 0;
    if (c == '(') {
        while (n < 255 && (c = std::fgetc(f)) != EOF && c != ')')
            out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
}

void pm_read_proc_name(int pid, char* out) {
    out[0] = '\0';
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f)
        return;
    pm_parse_proc_name(f, out);
    std::fclose(f);
}
