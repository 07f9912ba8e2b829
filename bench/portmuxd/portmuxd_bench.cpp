// portmuxd-bench: dial-up data through the daemon against socat doing the same relay job, and
// the round trip of "ATZ" CR through both.
//
// Like for like: each relay holds the slave of a pty whose master the bench holds (the PC end
// of the USB cable), and talks to the same modem, phone-sim's, over the same kind of socket
// (Unix datagrams, sent to <root>/dev/svnet0/modem from a socket bound at
// <root>/dev/svnet0/daemon). The daemon runs in one phone-sim; socat takes the daemon's place
// in a second phone-sim started without one. The modem is the sink upstream (it counts and
// hashes the call data; the bench polls its counters the same way for every relay) and the
// source downstream (it sends the bench's pattern in datagrams of one size for every relay).
// socat runs in two forms: its default (one datagram per pty read, up to 8192 bytes) and
// `-b 1540`, which cuts the stream into datagrams of at most 1540 bytes, as the daemon does.
//
// Rounds interleave the relays (the order rotates each round); every ratio is taken within a
// round and printed as min / median / max over the rounds, with each relay's CPU time per byte
// (all of its threads, from the scheduler's own accounting).
//
// Idle memory: each relay's resident set (and the part of it that is its own: anonymous
// memory) once its call has ended, every round.
//
// ATZ under load: with stress-ng (if installed) running 8 CPU workers for a bounded time, the
// ATZ round trip of the daemon against the least any relay could do over the same pty: a child
// process that answers every read with "\r\nOK\r\n" at once. Each side runs at the normal
// priority, at nice -20 (what an init "priority -20" gives a service) and at SCHED_FIFO (what a
// real-time priority would give it); the PC end that measures runs at SCHED_FIFO throughout
// (a PC is a machine of its own, not a process that waits behind the phone's load), when the
// bench may. Without stress-ng the bench says so and skips this part.
//
// usage: portmuxd-bench [--rounds N] [--bytes N] [--datagram N] [--atz N] [--phone-sim PATH]
//                       [--stress-seconds N]     (0: no run under load)
//                       [--sandboxes DIR]        (where the phones' sandboxes go: default /dev/shm
//                                                 if there is one, else /tmp)
#include "rounds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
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

// The modem's data pattern and its hash (FNV-1a, 64 bits), as phone-sim computes them.
unsigned char pattern_byte(uint64_t i) {
    return static_cast<unsigned char>((i * 131u + (i >> 8) * 7u + 3u) & 0xff);
}

uint64_t pattern_fnv(uint64_t bytes) {
    uint64_t h = 14695981039346656037ULL;
    for (uint64_t i = 0; i < bytes; ++i) {
        h ^= pattern_byte(i);
        h *= 1099511628211ULL;
    }
    return h;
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
    if (::ptsname_r(m, buf, sizeof buf) != 0)
        die("no pty name");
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

// Sends `cmd` on the PC end and reads until the reply ends with `until`.
std::string transact(int master, const std::string& cmd, const std::string& until) {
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

// CPU time of every thread of a process so far, in nanoseconds (the scheduler's own count,
// not the 10 ms ticks of /proc/PID/stat).
double cpu_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        die("cannot read " + dir);
    double total = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f)
            continue; // the thread ended meanwhile
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1)
            total += static_cast<double>(ns);
        std::fclose(f);
    }
    ::closedir(d);
    return total;
}

// A field of /proc/PID/status in KiB (VmRSS, RssAnon).
double status_kib(pid_t pid, const char* key) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        die("cannot read the status of " + std::to_string(pid));
    char line[256];
    double v = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':')
            v = std::atof(line + n + 1);
    std::fclose(f);
    if (v < 0)
        die(std::string("no ") + key + " for " + std::to_string(pid));
    return v;
}

// How a process's threads are scheduled: normal, nice -20, or SCHED_FIFO.
enum class Priority { Normal, Nice, Fifo };
const char* priority_name(Priority p) {
    return p == Priority::Normal ? "normal" : p == Priority::Nice ? "nice -20" : "SCHED_FIFO 10";
}

// Sets every thread of `pid` (nice and the policy belong to threads, not to processes).
// False when the system refused.
bool set_priority(pid_t pid, Priority p) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        pid_t tid = std::atoi(e->d_name);
        sched_param sp{};
        sp.sched_priority = p == Priority::Fifo ? 10 : 0;
        ok = ::sched_setscheduler(tid, p == Priority::Fifo ? SCHED_FIFO : SCHED_OTHER, &sp) == 0 &&
             ok;
        ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), p == Priority::Nice ? -20 : 0) ==
                 0 &&
             ok;
    }
    ::closedir(d);
    return ok;
}

// Where the phones' sandboxes go: in memory when the machine has a tmpfs at /dev/shm. The
// daemon's log is a file in its sandbox; on a phone the log daemon keeps the log in memory, and
// a log on a disk that other work keeps busy puts that disk's waits into every reply.
std::string g_sandbox_parent; // --sandboxes DIR

const std::string& sandbox_parent() {
    static const std::string parent = [] {
        if (!g_sandbox_parent.empty())
            return g_sandbox_parent;
        struct stat st {};
        if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
            return std::string("/dev/shm");
        return std::string("/tmp");
    }();
    return parent;
}

// ---- the phones ----

struct Phone {
    pid_t pid = -1;
    std::string root;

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

    static std::string field(const std::string& line, const std::string& key) {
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

    size_t count(const std::string& file, const std::string& text) {
        std::string s = read(file);
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
            ++n;
        return n;
    }

    bool wait_count(const std::string& file, const std::string& text, size_t n, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (count(file, text) >= n)
                return true;
            ::usleep(10000);
        }
        return false;
    }

    std::string modem_path(const char* end) const { return root + "/dev/svnet0/" + end; }

    void start(const std::string& sim, bool with_daemon) {
        std::string templ = sandbox_parent() + "/portmuxd-bench.XXXXXX";
        if (!::mkdtemp(templ.data()))
            die("mkdtemp");
        root = templ;
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<const char*> args = {
                sim.c_str(),   "--root",       root.c_str(), "--no-stdin",   "--quiet",
                "--unplugged", "--time-scale", "50",         "--modem-data", "sink"};
            if (!with_daemon) {
                args.push_back("--no-daemon");
                args.push_back("--no-hubzynex");
            }
            args.push_back(nullptr);
            ::execv(sim.c_str(), const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        for (int i = 0; i < 500 && command("status").compare(0, 2, "OK") != 0; ++i)
            ::usleep(10000);
        if (command("status").compare(0, 2, "OK") != 0)
            die("phone-sim did not come up");
    }

    void stop() {
        if (pid > 0) {
            command("quit");
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                int st;
                gone = ::waitpid(pid, &st, WNOHANG) == pid;
                if (!gone)
                    ::usleep(10000);
            }
            ::kill(-pid, SIGKILL);
            if (!gone)
                ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        std::error_code ignored;
        if (!root.empty())
            std::filesystem::remove_all(root, ignored);
    }
};

// One relay between the PC end (the master the bench holds) and a phone's modem.
struct Relay {
    std::string name;
    Phone* phone = nullptr;
    int master = -1;
    pid_t pid = -1;      // the relay's process: its CPU time is counted
    bool daemon = false; // the daemon (reports the call to the radio) or socat
    std::vector<std::string> socat_options;

    // The daemon: the phone's USB port becomes a pty whose slave the daemon opens.
    void start_daemon(Phone& ph) {
        phone = &ph;
        daemon = true;
        std::string slave;
        master = open_pty_master(&slave);
        int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        make_raw(s);
        if (::geteuid() == 0 && ::chown(slave.c_str(), 1000, static_cast<gid_t>(-1)) != 0)
            die("chown pty");
        ::unlink((ph.root + "/dev/ttyGS0").c_str());
        if (::symlink(slave.c_str(), (ph.root + "/dev/ttyGS0").c_str()) != 0)
            die("symlink");
        if (!ph.wait_count("/portmuxd.log", "Before the usb select", 1, 20000))
            die("the daemon did not open its port (is phone-sim's portmuxd built?)");
        ::close(s);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        pid =
            static_cast<pid_t>(std::atoi(Phone::field(ph.command("status"), "daemon-pid").c_str()));
        if (pid <= 0)
            die("no daemon pid");
    }

    // socat in the daemon's place: the same pty side, the same socket addresses.
    void start_socat(Phone& ph) {
        phone = &ph;
        std::string slave;
        master = open_pty_master(&slave);
        int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        make_raw(s);
        const std::string bound = ph.modem_path("daemon");
        ::unlink(bound.c_str()); // left by the previous socat
        std::vector<std::string> args = {"socat"};
        args.insert(args.end(), socat_options.begin(), socat_options.end());
        args.push_back("OPEN:" + slave + ",rawer,noctty");
        args.push_back("UNIX-SENDTO:" + ph.modem_path("modem") + ",bind=" + bound);
        pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("socat", argv.data());
            ::_exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 500 && ::stat(bound.c_str(), &st) != 0; ++i)
            ::usleep(10000);
        if (::stat(bound.c_str(), &st) != 0)
            die("socat did not start (is it installed?)");
        ::close(s);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }

    void stop() {
        if (!daemon && pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            ::unlink(phone->modem_path("daemon").c_str());
        }
        pid = -1;
        if (master >= 0)
            ::close(master);
        master = -1;
    }
};

struct Figures {
    double up_mbs = 0, down_mbs = 0;
    double up_cpu = 0, down_cpu = 0; // ns of the relay's CPU per byte
};

// One call through a relay: `bytes` up to the modem, then `bytes` down from it.
Figures measure(Relay& r, uint64_t bytes, size_t datagram, uint64_t expected_fnv) {
    Phone& ph = *r.phone;
    Figures f;
    const size_t calls = ph.count("/radio.log", "DUN_CONNECTED");
    transact(r.master, "ATDT*99#\r", "\r\nCONNECT\r\n");
    if (r.daemon && !ph.wait_count("/radio.log", "DUN_CONNECTED", calls + 1, 10000))
        die("the call did not come up");
    ph.command("modem-reset-stats");

    double cpu0 = cpu_ns(r.pid);
    auto t0 = Clock::now();
    write_pattern(r.master, bytes, 65536);
    std::string stats;
    for (;;) {
        stats = ph.command("modem-stats");
        if (std::strtoull(Phone::field(stats, "rx").c_str(), nullptr, 10) >= bytes)
            break;
        if (seconds_since(t0) > 120)
            die(r.name + ": upstream data did not arrive (" + stats + ")");
        ::usleep(500);
    }
    f.up_mbs = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    f.up_cpu = (cpu_ns(r.pid) - cpu0) / static_cast<double>(bytes);
    char fnv[32];
    std::snprintf(fnv, sizeof fnv, "%016" PRIx64, expected_fnv);
    if (Phone::field(stats, "rx") != std::to_string(bytes) || Phone::field(stats, "rx-fnv") != fnv)
        die(r.name + ": upstream data damaged (" + stats + ")");

    cpu0 = cpu_ns(r.pid);
    t0 = Clock::now();
    ph.command("modem-send-pattern " + std::to_string(bytes) + " " + std::to_string(datagram));
    bool intact = false;
    if (!read_pattern(r.master, bytes, 10000, &intact))
        die(r.name + ": downstream data did not arrive");
    f.down_mbs = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    f.down_cpu = (cpu_ns(r.pid) - cpu0) / static_cast<double>(bytes);
    if (!intact)
        die(r.name + ": downstream data damaged");

    transact(r.master, "+++", "\r\nOK\r\n");
    transact(r.master, "ATH\r", "\r\nOK\r\n");
    return f;
}

// `runs` round trips of "ATZ" CR; the median and the 99th percentile in ms.
std::pair<double, double> atz_round_trips(Relay& r, int runs) {
    for (int i = 0; i < 20; ++i)
        transact(r.master, "ATZ\r", "\r\nOK\r\n"); // warm-up
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        transact(r.master, "ATZ\r", "\r\nOK\r\n");
        ms.push_back(seconds_since(t0) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The least a relay can do for "ATZ" CR over the pty: a child that answers each read at once.
struct Floor {
    int master = -1;
    pid_t pid = -1;

    void start() {
        std::string slave;
        master = open_pty_master(&slave);
        int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (s < 0)
            die("cannot open " + slave);
        make_raw(s);
        pid = ::fork();
        if (pid == 0) {
            ::close(master); // the line ends when the bench closes its end
            char buf[4096];
            for (;;) {
                ssize_t r = ::read(s, buf, sizeof buf);
                if (r <= 0)
                    ::_exit(0);
                if (::write(s, "\r\nOK\r\n", 6) != 6)
                    ::_exit(1);
            }
        }
        ::close(s);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    void stop() {
        if (master >= 0)
            ::close(master); // the child reads the end of the line and ends
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        master = -1;
        pid = -1;
    }
};

// stress-ng with 8 CPU workers that ends by itself after `seconds`; stopped early by its pid
// (it stops its own workers).
struct Stress {
    pid_t pid = -1;
    static bool installed() { return std::system("command -v stress-ng >/dev/null 2>&1") == 0; }
    void start(int seconds) {
        std::string timeout = std::to_string(seconds) + "s";
        pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("stress-ng", "stress-ng", "--cpu", "8", "--timeout", timeout.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::usleep(500000); // the workers are up and busy
    }
    bool running() { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    void stop() {
        if (pid <= 0)
            return;
        ::kill(pid, SIGINT);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    uint64_t bytes = 32ull << 20;
    size_t datagram = 1500;
    int atz = 300;
    int stress_seconds = 30;
    std::string sim = self_dir() + "/../../simulators/phone/phone-sim";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "--bytes" && i + 1 < argc)
            bytes = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--datagram" && i + 1 < argc)
            datagram = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--atz" && i + 1 < argc)
            atz = std::atoi(argv[++i]);
        else if (a == "--phone-sim" && i + 1 < argc)
            sim = argv[++i];
        else if (a == "--stress-seconds" && i + 1 < argc)
            stress_seconds = std::atoi(argv[++i]);
        else if (a == "--sandboxes" && i + 1 < argc)
            g_sandbox_parent = argv[++i];
        else {
            std::printf("usage: portmuxd-bench [--rounds N] [--bytes N] [--datagram N] [--atz N] "
                        "[--phone-sim PATH] [--stress-seconds N] [--sandboxes DIR]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (rounds <= 0 || bytes == 0 || datagram == 0 || datagram > 65536 || atz <= 0 ||
        stress_seconds < 0 || stress_seconds > 60)
        die("bad arguments");
    ::signal(SIGPIPE, SIG_IGN);
    const uint64_t fnv = pattern_fnv(bytes);

    Phone with_daemon, without_daemon;
    with_daemon.start(sim, true);
    without_daemon.start(sim, false);
    Relay daemon;
    daemon.name = "portmuxd";
    daemon.start_daemon(with_daemon);
    Relay socat_default, socat_1540;
    socat_default.name = "socat";
    socat_1540.name = "socat -b 1540";
    socat_1540.socat_options = {"-b", "1540"};
    Relay* relays[] = {&daemon, &socat_default, &socat_1540};
    constexpr size_t kRelays = 3;

    std::vector<Figures> figures[kRelays];
    std::vector<double> atz_median[2], atz_p99[2]; // portmuxd, socat -b 1540
    std::vector<double> rss[kRelays], anon[kRelays];
    const double daemon_rss_fresh = status_kib(daemon.pid, "VmRSS");
    const double daemon_anon_fresh = status_kib(daemon.pid, "RssAnon");
    for (int round = 0; round < rounds; ++round) {
        for (size_t k : benchrounds::RoundOrder(kRelays, round)) {
            Relay& r = *relays[k];
            if (!r.daemon)
                r.start_socat(without_daemon);
            figures[k].push_back(measure(r, bytes, datagram, fnv));
            if (k != 1) {
                auto [median, p99] = atz_round_trips(r, atz);
                atz_median[k == 0 ? 0 : 1].push_back(median);
                atz_p99[k == 0 ? 0 : 1].push_back(p99);
            }
            rss[k].push_back(status_kib(r.pid, "VmRSS"));
            anon[k].push_back(status_kib(r.pid, "RssAnon"));
            if (!r.daemon)
                r.stop();
        }
    }

    // ATZ under load: the daemon and the floor, at each priority, interleaved.
    const bool stress = stress_seconds > 0 && Stress::installed();
    constexpr Priority kPriorities[] = {Priority::Normal, Priority::Nice, Priority::Fifo};
    constexpr size_t kLoaded = 6; // (daemon, floor) x priority
    std::vector<double> loaded_median[kLoaded], loaded_p99[kLoaded];
    bool pc_fifo = false, priorities_set = true;
    int loaded_rounds = 0;
    if (stress) {
        Floor floor;
        floor.start();
        sched_param sp{};
        sp.sched_priority = 20;
        pc_fifo = ::sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
        Stress load;
        load.start(stress_seconds);
        const int runs = std::min(atz, 500);
        for (int round = 0; round < rounds && load.running(); ++round) {
            for (size_t k : benchrounds::RoundOrder(kLoaded, round)) {
                const bool is_daemon = k % 2 == 0;
                const Priority prio = kPriorities[k / 2];
                const pid_t side = is_daemon ? daemon.pid : floor.pid;
                priorities_set = set_priority(side, prio) && priorities_set;
                Relay probe;
                probe.master = is_daemon ? daemon.master : floor.master;
                auto [median, p99] = atz_round_trips(probe, runs);
                probe.master = -1;
                set_priority(side, Priority::Normal);
                loaded_median[k].push_back(median);
                loaded_p99[k].push_back(p99);
            }
            if (load.running())
                ++loaded_rounds;
        }
        load.stop();
        sp.sched_priority = 0;
        ::sched_setscheduler(0, SCHED_OTHER, &sp);
        floor.stop();
        for (auto& v : loaded_median)
            v.resize(static_cast<size_t>(loaded_rounds));
        for (auto& v : loaded_p99)
            v.resize(static_cast<size_t>(loaded_rounds));
    }
    daemon.stop();
    with_daemon.stop();
    without_daemon.stop();

    auto column = [&](size_t k, double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : figures[k])
            v.push_back(f.*field);
        return v;
    };
    // Per round: a / b of one field (higher is better for throughput, so portmuxd / socat;
    // lower is better for CPU, so socat / portmuxd: above 1 the daemon is ahead either way).
    auto ratios = [&](size_t a, size_t b, double Figures::*field) {
        std::vector<double> v;
        for (int i = 0; i < rounds; ++i)
            v.push_back((figures[a][size_t(i)].*field) / (figures[b][size_t(i)].*field));
        return v;
    };

    std::printf("DUN data, %" PRIu64 " bytes each way per call; the modem sends datagrams of %zu "
                "bytes; %d interleaved rounds; the phones' sandboxes (and the daemon's log) under "
                "%s\n",
                bytes, datagram, rounds, sandbox_parent().c_str());
    for (size_t k = 0; k < kRelays; ++k) {
        const std::string n = relays[k]->name;
        benchrounds::PrintFigure(n + " PC->modem", column(k, &Figures::up_mbs), "MB/s", "%.1f");
        benchrounds::PrintFigure(n + " modem->PC", column(k, &Figures::down_mbs), "MB/s", "%.1f");
        benchrounds::PrintFigure(n + " CPU PC->modem", column(k, &Figures::up_cpu), "ns/byte",
                                 "%.2f");
        benchrounds::PrintFigure(n + " CPU modem->PC", column(k, &Figures::down_cpu), "ns/byte",
                                 "%.2f");
    }
    for (size_t k = 1; k < kRelays; ++k) {
        const std::string n = relays[k]->name;
        benchrounds::PrintRatio("portmuxd/" + n + " PC->modem MB/s", ratios(0, k, &Figures::up_mbs),
                                "above 1: portmuxd faster");
        benchrounds::PrintRatio("portmuxd/" + n + " modem->PC MB/s",
                                ratios(0, k, &Figures::down_mbs), "above 1: portmuxd faster");
        benchrounds::PrintRatio(n + "/portmuxd PC->modem CPU per byte",
                                ratios(k, 0, &Figures::up_cpu), "above 1: portmuxd cheaper");
        benchrounds::PrintRatio(n + "/portmuxd modem->PC CPU per byte",
                                ratios(k, 0, &Figures::down_cpu), "above 1: portmuxd cheaper");
    }

    std::printf("ATZ CR round trip, %d per round: portmuxd answers it; socat -b 1540 relays it to "
                "the modem, which answers\n",
                atz);
    benchrounds::PrintFigure("portmuxd median", atz_median[0], "ms");
    benchrounds::PrintFigure("portmuxd p99", atz_p99[0], "ms");
    benchrounds::PrintFigure("socat -b 1540 median", atz_median[1], "ms");
    benchrounds::PrintFigure("socat -b 1540 p99", atz_p99[1], "ms");
    std::vector<double> p99_ratio;
    for (int i = 0; i < rounds; ++i)
        p99_ratio.push_back(atz_p99[1][size_t(i)] / atz_p99[0][size_t(i)]);
    benchrounds::PrintRatio("socat -b 1540/portmuxd ATZ p99", p99_ratio,
                            "above 1: portmuxd quicker; goal: portmuxd p99 < 2 ms");

    std::printf("Memory once a call has ended (KiB; anonymous: the part that is the process's own; "
                "portmuxd before its first call: %.0f resident, %.0f anonymous)\n",
                daemon_rss_fresh, daemon_anon_fresh);
    for (size_t k = 0; k < kRelays; ++k) {
        benchrounds::PrintFigure(relays[k]->name + " resident", rss[k], "KiB", "%.0f");
        benchrounds::PrintFigure(relays[k]->name + " anonymous", anon[k], "KiB", "%.0f");
    }
    for (size_t k = 1; k < kRelays; ++k) {
        auto over = [&](const std::vector<double>* side) {
            std::vector<double> v;
            for (int i = 0; i < rounds; ++i)
                v.push_back(side[k][size_t(i)] / side[0][size_t(i)]);
            return v;
        };
        benchrounds::PrintRatio(relays[k]->name + "/portmuxd resident memory", over(rss),
                                "above 1: portmuxd smaller");
        benchrounds::PrintRatio(relays[k]->name + "/portmuxd anonymous memory", over(anon),
                                "above 1: portmuxd smaller");
    }

    if (!stress) {
        std::printf("ATZ under load: not measured (%s)\n",
                    stress_seconds == 0
                        ? "--stress-seconds 0"
                        : "stress-ng is not installed; scripts/deps.sh installs it");
        return 0;
    }
    std::printf("ATZ CR round trip under stress-ng --cpu 8 (at most %d s), %d per side and round, "
                "%d rounds; the PC end at %s%s\n",
                stress_seconds, std::min(atz, 500), loaded_rounds,
                pc_fifo ? "SCHED_FIFO 20" : "its normal priority (SCHED_FIFO refused)",
                priorities_set ? "" : "; some priorities were refused: those rows ran lower");
    if (loaded_rounds == 0) {
        std::printf("  (the load ended before a round was complete)\n");
        return 0;
    }
    for (size_t k = 0; k < kLoaded; ++k) {
        const std::string n = std::string(k % 2 == 0 ? "portmuxd" : "floor (answers at once)") +
                              ", " + priority_name(kPriorities[k / 2]);
        benchrounds::PrintFigure(n + " median", loaded_median[k], "ms");
        benchrounds::PrintFigure(n + " p99", loaded_p99[k], "ms");
    }
    for (size_t k = 0; k < kLoaded; k += 2) {
        std::vector<double> r;
        for (int i = 0; i < loaded_rounds; ++i)
            r.push_back(loaded_p99[k + 1][size_t(i)] / loaded_p99[k][size_t(i)]);
        benchrounds::PrintRatio(std::string("floor/portmuxd ATZ p99 under load, ") +
                                    priority_name(kPriorities[k / 2]),
                                r, "1: the daemon adds nothing to what the pty and scheduler cost");
    }
    return 0;
}
