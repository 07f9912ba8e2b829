// portmuxd-bench: dial-up data throughput through the daemon (PC pty -> daemon -> modem
// datagrams, and back), against socat relaying the same bytes between the same kinds of
// endpoints (a pty and a Unix datagram socket) in the same run; and the round trip of "ATZ" CR.
//
// The daemon runs inside phone-sim (modem, radio), but the bench holds the master of the
// phone's USB pty itself, as socat's peer does, so that both relays are measured alone.
//
// usage: portmuxd-bench [--bytes N] [--datagram N] [--atz N] [--phone-sim PATH]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "portmuxd-bench: %s\n", why.c_str());
    std::exit(1);
}

std::string self_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

unsigned char pattern_byte(uint64_t i) {
    return static_cast<unsigned char>((i * 131u + (i >> 8) * 7u + 3u) & 0xff);
}

sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        die("socket path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

int open_pty_master(std::string* slave_name) {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0)
        die("no pty");
    char buf[128];
    ::ptsname_r(m, buf, sizeof buf);
    *slave_name = buf;
    return m;
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd pf{fd, POLLOUT, 0};
            ::poll(&pf, 1, 100);
            continue;
        }
        if (w <= 0)
            die(std::string("write: ") + std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Writes `total` pattern bytes to fd in chunks of `chunk`.
void write_pattern(int fd, uint64_t total, size_t chunk) {
    std::vector<char> buf(chunk);
    for (uint64_t done = 0; done < total;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - done));
        for (size_t i = 0; i < n; ++i)
            buf[i] = static_cast<char>(pattern_byte(done + i));
        write_all(fd, buf.data(), n);
        done += n;
    }
}

// Reads `total` bytes from fd and checks them against the pattern; false on time-out.
bool read_pattern(int fd, uint64_t total, int timeout_ms, bool* intact) {
    std::vector<char> buf(1 << 16);
    uint64_t got = 0;
    *intact = true;
    while (got < total) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0)
            return false;
        for (ssize_t i = 0; i < r; ++i)
            if (static_cast<unsigned char>(buf[static_cast<size_t>(i)]) !=
                pattern_byte(got + static_cast<uint64_t>(i)))
                *intact = false;
        got += static_cast<uint64_t>(r);
    }
    return true;
}

// ---- the phone ----

struct Phone {
    pid_t pid = -1;
    std::string root;
    int master = -1; // the phone's USB port, PC side

    std::string command(const std::string& line) {
        sockaddr_un a = unix_addr(root + "/phonesim.ctl");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                ::close(fd);
            return "ERR no answer";
        }
        std::string l = line + "\n";
        write_all(fd, l.data(), l.size());
        std::string answer;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (answer.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0)
                break;
            answer.append(buf, static_cast<size_t>(r));
        }
        ::close(fd);
        return answer.substr(0, answer.find('\n'));
    }

    std::string field(const std::string& line, const std::string& key) {
        std::istringstream in(line);
        std::string w;
        while (in >> w)
            if (w.compare(0, key.size() + 1, key + "=") == 0)
                return w.substr(key.size() + 1);
        return "";
    }

    std::string read(const std::string& file) {
        std::string s;
        FILE* f = std::fopen((root + file).c_str(), "rb");
        if (!f)
            return s;
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
        return s;
    }

    bool wait_file(const std::string& file, const std::string& text, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (read(file).find(text) != std::string::npos)
                return true;
            ::usleep(10000);
        }
        return false;
    }

    void start(const std::string& sim) {
        char templ[] = "/tmp/portmuxd-bench.XXXXXX";
        if (!::mkdtemp(templ))
            die("mkdtemp");
        root = templ;
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(sim.c_str(), sim.c_str(), "--root", root.c_str(), "--no-stdin", "--quiet",
                    "--unplugged", "--time-scale", "50", "--modem-data", "sink", nullptr);
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        for (int i = 0; i < 500 && command("status").compare(0, 2, "OK") != 0; ++i)
            ::usleep(10000);
        // The phone's USB port: the daemon gets the slave, the bench keeps the master.
        std::string slave;
        master = open_pty_master(&slave);
        int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        make_raw(s);
        if (::geteuid() == 0 && ::chown(slave.c_str(), 1000, static_cast<gid_t>(-1)) != 0)
            die("chown pty");
        ::unlink((root + "/dev/ttyGS0").c_str());
        if (::symlink(slave.c_str(), (root + "/dev/ttyGS0").c_str()) != 0)
            die("symlink");
        if (!wait_file("/portmuxd.log", "Before the usb select", 20000))
            die("the daemon did not open its port (is phone-sim's portmuxd built?)");
        ::close(s);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }

    std::string transact(const std::string& cmd, const std::string& until) {
        write_all(master, cmd.data(), cmd.size());
        std::string got;
        char buf[4096];
        while (got.size() < until.size() ||
               got.compare(got.size() - until.size(), until.size(), until) != 0) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                die("no answer to " + cmd + " (got \"" + got + "\")");
            ssize_t r = ::read(master, buf, sizeof buf);
            if (r > 0)
                got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    void stop() {
        if (pid > 0) {
            command("quit");
            for (int i = 0; i < 300; ++i) {
                int st;
                if (::waitpid(pid, &st, WNOHANG) == pid)
                    break;
                ::usleep(10000);
            }
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);
            pid = -1;
        }
        if (master >= 0)
            ::close(master);
        std::error_code ignored;
        if (!root.empty())
            std::filesystem::remove_all(root, ignored);
    }
};

struct Figures {
    double up_mbs = 0, down_mbs = 0;
    bool up_ok = false, down_ok = false;
};

Figures bench_daemon(Phone& ph, uint64_t bytes, size_t datagram) {
    Figures f;
    ph.transact("ATDT*99#\r", "\r\nCONNECT\r\n");
    if (!ph.wait_file("/radio.log", "DUN_CONNECTED", 10000))
        die("the call did not come up");
    ph.command("modem-reset-stats");

    auto t0 = Clock::now();
    write_pattern(ph.master, bytes, 65536);
    for (;;) {
        std::string rx = ph.field(ph.command("modem-stats"), "rx");
        if (std::strtoull(rx.c_str(), nullptr, 10) >= bytes)
            break;
        if (seconds_since(t0) > 120)
            die("upstream data did not arrive");
        ::usleep(500);
    }
    f.up_mbs = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    std::string stats = ph.command("modem-stats");
    f.up_ok = ph.field(stats, "rx") == std::to_string(bytes);

    t0 = Clock::now();
    ph.command("modem-send-pattern " + std::to_string(bytes) + " " + std::to_string(datagram));
    bool intact = false;
    if (!read_pattern(ph.master, bytes, 10000, &intact))
        die("downstream data did not arrive");
    f.down_mbs = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    f.down_ok = intact;

    ph.transact("+++", "\r\nOK\r\n");
    ph.transact("ATH\r", "\r\nOK\r\n");
    return f;
}

// socat between a pty and a Unix datagram socket: the same bytes, the same kinds of endpoints.
Figures bench_socat(uint64_t bytes, size_t datagram) {
    Figures f;
    char templ[] = "/tmp/portmuxd-bench-socat.XXXXXX";
    if (!::mkdtemp(templ))
        die("mkdtemp");
    std::string dir = templ;
    std::string sink = dir + "/sink", relay = dir + "/relay", pty = dir + "/pty";
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = unix_addr(sink);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        die("bind");
    int big = 1 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string a = "PTY,link=" + pty + ",raw,echo=0";
        std::string b = "UNIX-SENDTO:" + sink + ",bind=" + relay;
        ::execlp("socat", "socat", a.c_str(), b.c_str(), nullptr);
        ::_exit(127);
    }
    int slave = -1;
    for (int i = 0; i < 500 && slave < 0; ++i) {
        slave = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0)
            ::usleep(10000);
    }
    struct stat st {};
    if (slave < 0 || ::stat(relay.c_str(), &st) != 0) {
        ::usleep(100000);
        if (slave < 0 || ::stat(relay.c_str(), &st) != 0)
            die("socat did not start (is it installed?)");
    }
    make_raw(slave);

    auto t0 = Clock::now();
    std::thread writer([&] { write_pattern(slave, bytes, 65536); });
    uint64_t got = 0;
    std::vector<char> buf(1 << 16);
    bool intact = true;
    while (got < bytes) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            die("socat upstream stalled");
        ssize_t r = ::recv(sock, buf.data(), buf.size(), 0);
        for (ssize_t i = 0; i < r; ++i)
            if (static_cast<unsigned char>(buf[static_cast<size_t>(i)]) !=
                pattern_byte(got + static_cast<uint64_t>(i)))
                intact = false;
        if (r > 0)
            got += static_cast<uint64_t>(r);
    }
    writer.join();
    f.up_mbs = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    f.up_ok = intact && got == bytes;

    sockaddr_un ra = unix_addr(relay);
    t0 = Clock::now();
    std::thread sender([&] {
        std::vector<char> d(datagram);
        for (uint64_t done = 0; done < bytes;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(datagram, bytes - done));
            for (size_t i = 0; i < n; ++i)
                d[i] = static_cast<char>(pattern_byte(done + i));
            if (::sendto(sock, d.data(), n, 0, reinterpret_cast<sockaddr*>(&ra), sizeof ra) < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)
                    continue;
                die(std::string("sendto socat: ") + std::strerror(errno));
            }
            done += n;
        }
    });
    if (!read_pattern(slave, bytes, 10000, &intact))
        die("socat downstream stalled");
    sender.join();
    f.down_mbs = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    f.down_ok = intact;

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(slave);
    ::close(sock);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t bytes = 64ull << 20;
    size_t datagram = 1500;
    int atz = 2000;
    std::string sim = self_dir() + "/../../simulators/phone/phone-sim";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bytes" && i + 1 < argc)
            bytes = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--datagram" && i + 1 < argc)
            datagram = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--atz" && i + 1 < argc)
            atz = std::atoi(argv[++i]);
        else if (a == "--phone-sim" && i + 1 < argc)
            sim = argv[++i];
        else {
            std::printf("usage: portmuxd-bench [--bytes N] [--datagram N] [--atz N] "
                        "[--phone-sim PATH]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (bytes == 0 || datagram == 0 || datagram > 65536 || atz <= 0)
        die("bad arguments");
    ::signal(SIGPIPE, SIG_IGN);

    Figures s = bench_socat(bytes, datagram);
    Phone ph;
    ph.start(sim);
    Figures d = bench_daemon(ph, bytes, datagram);

    std::vector<double> rtt;
    rtt.reserve(static_cast<size_t>(atz));
    for (int i = 0; i < 50; ++i)
        ph.transact("ATZ\r", "\r\nOK\r\n"); // warm-up
    for (int i = 0; i < atz; ++i) {
        auto t0 = Clock::now();
        ph.transact("ATZ\r", "\r\nOK\r\n");
        rtt.push_back(seconds_since(t0) * 1e3);
    }
    ph.stop();
    std::sort(rtt.begin(), rtt.end());
    double median = rtt[rtt.size() / 2];
    double p99 = rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];

    std::printf("DUN data, %" PRIu64 " bytes each way, modem datagrams of %zu bytes\n", bytes,
                datagram);
    std::printf("  %-26s %10s %10s\n", "", "PC->modem", "modem->PC");
    std::printf("  %-26s %7.1f MB/s %7.1f MB/s%s\n", "portmuxd (pty <-> dgram)", d.up_mbs,
                d.down_mbs, d.up_ok && d.down_ok ? "" : "  DATA DAMAGED");
    std::printf("  %-26s %7.1f MB/s %7.1f MB/s%s\n", "socat (pty <-> dgram)", s.up_mbs, s.down_mbs,
                s.up_ok && s.down_ok ? "" : "  DATA DAMAGED");
    std::printf("  %-26s %10.2f %10.2f   (goal: >= 1)\n", "ratio portmuxd / socat",
                d.up_mbs / s.up_mbs, d.down_mbs / s.down_mbs);
    std::printf("ATZ CR round trip, %d runs: median %.3f ms, p99 %.3f ms   (goal: p99 < 2 ms)\n",
                atz, median, p99);
    return d.up_ok && d.down_ok && s.up_ok && s.down_ok ? 0 : 1;
}
