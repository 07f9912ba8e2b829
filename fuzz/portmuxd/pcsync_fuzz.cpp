// Fuzz target: the PC-sync relay. This process is the PC-sync peer (the peer's name in force is
// this process's own) and the PC: the daemon's PC-sync monitor thread accepts this file's
// connections and relays what arrives to the USB port (captured), and the PC's chunks go to the
// peer through pm_pcsync_send, with the 3-byte control packets of both ends among them.
//
// Input: records of a tag byte, a 16-bit little-endian length and that many bytes (a short last
// record takes what is left). By the tag's two low bits:
//   0  the peer sends the bytes (at most 4096): the relay must pass them to the PC unchanged,
//      and end the connection after the peer's end packet A0 00 03;
//   1  the PC sends the bytes as a chunk on the PC-sync path: the peer receives them;
//   2  the cable goes: the path reset sends the disconnect packet 81 00 03 to the peer;
//   3  the peer hangs up: the relay ends the connection.
// A record that needs a connection while none is up first connects (after the start command
// has set the PC-sync path, as the daemon requires).
#include "fuzz_sandbox.h"

#include "router/pcsync.h"
#include "router/state.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxPeerSend = PCSYNC_RX_BUF_SIZE;
constexpr int kRounds = 5000; // bounded waits: 5000 polls of at most 1 ms
char g_name[17];
std::string g_socket_path;
int g_peer = -1; // this file's end of the connection

[[noreturn]] void hang(const char* what) {
    std::fprintf(stderr, "pcsync fuzz: %s\n", what);
    std::abort();
}

bool wait_until(bool (*cond)()) {
    for (int round = 0; round < kRounds; ++round) {
        if (cond())
            return true;
        ::poll(nullptr, 0, 1);
    }
    return cond();
}

void hang_up() {
    if (g_peer < 0)
        return;
    ::close(g_peer);
    g_peer = -1;
    if (!wait_until([] { return pcsync_client_sock == -1; }))
        hang("the relay never ended the connection after the peer hung up");
}

// True while the PC-sync monitor thread waits in accept: the end of the last connection (which
// resets the path after it has given the socket up) is over. The thread is found by the system
// call it waits in; only the monitor accepts in this process.
bool monitor_waits_in_accept() {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        hang("cannot read /proc/self/task");
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string file = std::string("/proc/self/task/") + e->d_name + "/syscall";
        FILE* f = std::fopen(file.c_str(), "re");
        if (!f)
            continue;
        long nr = -1;
        if (std::fscanf(f, "%ld", &nr) == 1 && (nr == SYS_accept4 || nr == SYS_accept))
            found = true;
        std::fclose(f);
        if (found)
            break;
    }
    ::closedir(dir);
    return found;
}

// Connects as the peer once the monitor waits for a connection, with the PC-sync path set (the
// monitor closes a connection that comes on any other path).
void connect_peer() {
    if (g_peer >= 0)
        return;
    if (!wait_until(monitor_waits_in_accept))
        hang("the monitor never came back to wait for a connection");
    data_path = DATA_PATH_PC_SYNC;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_socket_path.c_str());
    g_peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_peer < 0 || ::connect(g_peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        hang("cannot connect to the PC-sync socket");
    if (!wait_until([] { return pcsync_client_sock != -1; }))
        hang("the monitor never took the connection");
}

// The relay passes what the peer sent to the PC, byte for byte.
void peer_sends(const uint8_t* data, size_t len) {
    if (len == 0)
        return;
    connect_peer();
    if (::send(g_peer, data, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len))
        hang("send to the relay failed");
    std::string got;
    for (int round = 0; round < 10 && got.size() < len; ++round)
        got += pmfuzz::take_usb(len - got.size(), 500);
    if (got != std::string(reinterpret_cast<const char*>(data), len))
        hang("the PC did not get the peer's bytes unchanged");
    if (len == 3 && data[0] == 0xA0 && data[1] == 0x00 && data[2] == 0x03) {
        if (!wait_until([] { return pcsync_client_sock == -1; }))
            hang("the peer's end packet did not end the connection");
        ::close(g_peer);
        g_peer = -1;
    }
}

// Reads what reached the peer (the connection may be closed by now).
void drain_peer() {
    char buf[4096];
    if (g_peer >= 0)
        while (::recv(g_peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
}

// libFuzzer's own flags that this target needs: the daemon's SIGUSR1 and SIGUSR2 reach this
// process, and libFuzzer would take them for a request to stop.
char kNoUsr1[] = "-handle_usr1=0";
char kNoUsr2[] = "-handle_usr2=0";
std::vector<char*> g_argv;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_argv.assign(*argv, *argv + *argc);
    g_argv.insert(g_argv.begin() + (*argc > 0 ? 1 : 0), {kNoUsr1, kNoUsr2});
    g_argv.push_back(nullptr);
    *argc = static_cast<int>(g_argv.size()) - 1;
    *argv = g_argv.data();
    pmfuzz::make_sandbox();
    pmfuzz::capture_usb();
    usb_link_state = 2;
    // The daemon signals its peer by name: this process is the peer, and the signals are the
    // peer's business.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    std::memset(g_name, 0, sizeof g_name);
    ::prctl(PR_GET_NAME, g_name);
    pm_pcsync_set_peer_name_for_test(g_name);
    pm_pcsync_init();
    g_socket_path = pmfuzz::root() + "/data/.pcsync_stream";
    if (pm_pcsync_launch() != 0) {
        std::fprintf(stderr, "pcsync fuzz: no monitor thread\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        uint8_t tag = data[at++];
        size_t len = size - at;
        if (len >= 2) {
            size_t want = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
            at += 2;
            len -= 2;
            if (want < len)
                len = want;
        }
        const uint8_t* bytes = data + at;
        at += len;
        switch (tag & 3) {
        case 0:
            peer_sends(bytes, len < kMaxPeerSend ? len : kMaxPeerSend);
            break;
        case 1:
            connect_peer();
            data_path = DATA_PATH_PC_SYNC;
            if (len > 0)
                pm_pcsync_send(reinterpret_cast<const char*>(bytes), static_cast<int>(len));
            drain_peer();
            break;
        case 2:
            data_path = DATA_PATH_PC_SYNC;
            pm_pcsync_path_reset();
            drain_peer();
            break;
        default:
            hang_up();
            break;
        }
    }
    hang_up();
    pmfuzz::take_usb();
    return 0;
}
