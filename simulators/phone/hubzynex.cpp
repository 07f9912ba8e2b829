// hubzynex: the phone's PC-sync peer. It waits for the daemon's SIGUSR1, then connects to the
// daemon's PC-sync socket "/data/.pcsync_stream" (under --root) and answers what the PC sends
// through the daemon; SIGUSR2 tells it that the exchange is over.
//
// Exchange: every received chunk is sent straight back (the PC sees its own bytes return),
// except the 3-byte disconnect request 0x81 0x00 0x03, which is answered with the success
// response 0xA0 0x00 0x03 and makes the peer wait for the daemon to end the connection. Each
// step is one line in the --log file:
//     started / SIGUSR1: connecting / connected / connect failed: TEXT / relayed N bytes /
//     disconnect request: answered / connection closed by the daemon / SIGUSR2: exchange over
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
int g_log = 2;

void on_signal(int sig) {
    char c = static_cast<char>(sig);
    ssize_t ignored = ::write(g_pipe[1], &c, 1);
    (void)ignored;
}

void log_line(const std::string& text) {
    std::string l = "hubzynex[" + std::to_string(::getpid()) + "]: " + text + "\n";
    ssize_t ignored = ::write(g_log, l.data(), l.size());
    (void)ignored;
}

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int connect_to(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    std::string root, log;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--log" && i + 1 < argc)
            log = argv[++i];
        else {
            std::fprintf(stderr, "usage: hubzynex --root SANDBOX [--log FILE]\n");
            return 2;
        }
    }
    if (root.empty() || root == "/") {
        std::fprintf(stderr, "hubzynex: --root must name the phone's sandbox directory\n");
        return 2;
    }
    if (!log.empty()) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
            g_log = fd;
    }
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string path = root + "/data/.pcsync_stream";
    int conn = -1;
    bool closing = false; // disconnect answered; waiting for the daemon to close
    log_line("started");
    for (;;) {
        pollfd p[2] = {{g_pipe[0], POLLIN, 0}, {conn, POLLIN, 0}};
        int n = ::poll(p, conn >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        if (p[0].revents & POLLIN) {
            // Signals that came together are taken in the order in which the daemon sends them:
            // the end of an exchange (SIGUSR2) before the start of the next (SIGUSR1). Two
            // signals pending at once are delivered lowest number first, whatever order they
            // were sent in.
            std::string sigs;
            char got;
            while (::read(g_pipe[0], &got, 1) == 1)
                sigs += got;
            std::stable_partition(sigs.begin(), sigs.end(), [](char c) { return c != SIGUSR1; });
            for (char sig : sigs) {
                if (sig == SIGUSR1) {
                    if (conn >= 0) {
                        log_line("SIGUSR1: already connected");
                        continue;
                    }
                    log_line("SIGUSR1: connecting");
                    conn = connect_to(path);
                    closing = false;
                    log_line(conn >= 0 ? "connected"
                                       : std::string("connect failed: ") + std::strerror(errno));
                } else if (sig == SIGUSR2) {
                    log_line("SIGUSR2: exchange over");
                    if (conn >= 0)
                        ::close(conn);
                    conn = -1;
                } else {
                    log_line("stopping");
                    if (conn >= 0)
                        ::close(conn);
                    return 0;
                }
            }
        }
        if (conn >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t r = ::recv(conn, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                log_line("connection closed by the daemon");
                ::close(conn);
                conn = -1;
                continue;
            }
            static const char kDisconnect[3] = {'\x81', '\x00', '\x03'};
            static const char kSuccess[3] = {'\xa0', '\x00', '\x03'};
            if (r == 3 && std::memcmp(buf, kDisconnect, 3) == 0) {
                log_line(closing ? "disconnect request again: answered"
                                 : "disconnect request: answered");
                closing = true;
                send_all(conn, kSuccess, 3);
                continue;
            }
            if (send_all(conn, buf, static_cast<size_t>(r)))
                log_line("relayed " + std::to_string(r) + " bytes");
            else
                log_line("send failed: " + std::string(std::strerror(errno)));
        }
    }
}
