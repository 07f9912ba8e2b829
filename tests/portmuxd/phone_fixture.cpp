// System-test fixture for portmuxd: phone-sim, the daemon in it, and the PC end of the cable.
#include "phone_fixture.h"

#include "sanitizer_reports.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace phonetest {

namespace {

// Deadlines are built on the monotonic clock, so a change of the wall clock can't stretch or cut a
// wait. 12 s and 345678901 ns give 12345.
long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the unslept rest in ts when a signal interrupts it, so the next round
    // sleeps only what remains.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

void remove_tree(const std::string& root) {
    if (root.find("/portmuxd-systest.") == std::string::npos)
        return; // only the fixture's own mkdtemp directories
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because ~PhoneSim
    // gets here through stop().
    std::filesystem::remove_all(root, ec);
}

} // namespace

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // The condition is tried before the clock, so it runs at least once even with a zero
        // time-out, and once more after the last sleep.
        if (cond())
            return true;
        if (now_ms() >= end)
            return false;
        sleep_ms(5);
    }
}

std::string printable(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so the shifts below give valid digit
    // indexes: 0xf7 becomes \xf7.
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// ---- PhoneSim ----

bool PhoneSim::start(const PhoneOptions& opt, std::string* err) {
    // In TMPDIR when it is set, so that a long run can keep its sandbox apart from /tmp.
    std::string templ = env_or("TMPDIR", "/tmp") + "/portmuxd-systest.XXXXXX";
    if (!::mkdtemp(templ.data())) {
        *err = "mkdtemp failed";
        return false;
    }
    // Set only once mkdtemp has filled in the X's of templ. stop() takes a non-empty root_ to mean
    // there is a sandbox to remove.
    root_ = templ;
    std::string sim = env_or("PHONESIM_BIN", "phone-sim");
    std::vector<std::string> args = {sim,       "--root",       root_,         "--no-stdin",
                                     "--quiet", "--time-scale", opt.time_scale};
    if (!opt.start_daemon)
        args.push_back("--no-daemon");
    args.insert(args.end(), opt.args.begin(), opt.args.end());
    // argv points into the strings of args, so args must not change from here to execv. Both are
    // built before the fork, which leaves the child little to do but redirect its output and exec.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = root_ + ".out";
    pid_ = ::fork();
    if (pid_ < 0) {
        *err = "fork failed";
        return false;
    }
    // Parent and child both call setpgid, so the group exists whichever runs first, and the
    // kill(-pid_) in halt() finds it.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    bool up = eventually(
        [&] {
            int st;
            // A phone-sim that dies during start-up ends the wait at once. It is reaped here, and
            // pid_ = -1 both turns this "true" into a failure below and keeps halt() from
            // signalling a process that is gone.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            // Until the control socket accepts, command() returns an "ERR" line and the poll goes
            // on. The short time-out keeps one silent attempt from using up the whole wait.
            return command("status", 200).compare(0, 2, "OK") == 0;
        },
        kWaitMs);
    if (!up || pid_ < 0) {
        std::string text;
        FILE* f = std::fopen(out.c_str(), "r");
        if (f) {
            char buf[4096];
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            text.assign(buf, n);
            std::fclose(f);
        }
        *err = "phone-sim did not come up: " + text;
        return false;
    }
    return true;
}

// Asks for a clean exit first, since only a normal exit carries a sanitizer status, then kills the
// group whatever happened. A second call does nothing because pid_ is then -1; TearDown relies on
// this when it calls halt() and later stop().
void PhoneSim::halt() {
    if (pid_ > 0) {
        command("quit", 2000);
        int st = 0;
        bool gone = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, kWaitMs);
        // Whatever is left of the phone (the daemon drops its user, so it may outlive a lost
        // parent) goes with the group.
        ::kill(-pid_, SIGKILL);
        // SIGKILL has been sent by now, so this blocking wait is for reaping only, and no exit
        // status is kept from it.
        if (!gone)
            ::waitpid(pid_, &st, 0);
        else if (WIFEXITED(st) && testsupport::IsSanitizerStatus(WEXITSTATUS(st)))
            sim_status_ = WEXITSTATUS(st);
        pid_ = -1;
    }
}

std::string PhoneSim::sanitizer_reports() const {
    if (root_.empty())
        return "";
    std::string found;
    auto scan = [&](const std::string& file, const std::string& text) {
        std::string lines = testsupport::SanitizerLines(text);
        if (!lines.empty())
            found += file + ":\n" + lines;
    };
    scan("portmuxd.out", read("/portmuxd.out"));
    scan("hubzynex.out", read("/hubzynex.out"));
    // phone-sim's own output lies beside the sandbox, not in it, so read() can't reach it.
    std::string own;
    if (FILE* f = std::fopen((root_ + ".out").c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            own.append(buf, n);
        std::fclose(f);
    }
    scan("phone-sim output", own);
    if (sim_status_)
        found += "phone-sim exited " + std::to_string(sim_status_) + "\n";
    // Every end of the programs the phone ran, across restarts.
    std::istringstream journal(read("/phonesim.log"));
    std::string line;
    for (const char* name : {"portmuxd: exited ", "hubzynex: exited "}) {
        // The previous pass ran getline to the end and left the stream failed. seekg does nothing
        // on a failed stream, so without clear() the second name would never be searched for.
        journal.clear();
        journal.seekg(0);
        while (std::getline(journal, line))
            if (line.compare(0, std::strlen(name), name) == 0 &&
                testsupport::IsSanitizerStatus(std::atoi(line.c_str() + std::strlen(name))))
                found += "phonesim.log: " + line + "\n";
    }
    return found;
}

// Processes end before the tree is removed, so none of the group still writes into it. The status
// is reset so that a later start() doesn't inherit it.
void PhoneSim::stop() {
    halt();
    sim_status_ = 0;
    if (!root_.empty()) {
        // Any value of the variable, even an empty one, keeps the sandbox and the output file.
        // root_ is cleared either way, so a later stop() won't remove what was kept.
        if (!std::getenv("PORTMUXD_SYSTEST_KEEP")) {
            remove_tree(root_);
            ::unlink((root_ + ".out").c_str());
        }
        root_.clear();
    }
}

// Each command uses a connection of its own. Failures come back as "ERR ..." strings like
// phone-sim's own refusals, so callers need only test for a leading "OK".
std::string PhoneSim::command(const std::string& line, int timeout_ms) {
    std::string path = root_ + "/phonesim.ctl";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The fixed-size sun_path must also hold the terminating zero, hence >= here and size() + 1 in
    // the copy.
    if (path.size() >= sizeof a.sun_path)
        return "ERR path";
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "ERR socket";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "ERR no answer";
    }
    std::string l = line + "\n";
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // kill the test program.
    if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) {
        ::close(fd);
        return "ERR no answer";
    }
    std::string answer;
    long long end = now_ms() + timeout_ms;
    while (answer.find('\n') == std::string::npos) {
        // The time left is worked out anew each round, so an answer that trickles in can't push
        // the deadline back.
        int left = static_cast<int>(end - now_ms());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        answer.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    size_t nl = answer.find('\n');
    if (nl == std::string::npos)
        return "ERR no answer";
    return answer.substr(0, nl);
}

// Splits the answer at white space and compares the key together with its "=", so "daemon" doesn't
// match "daemon-pid=123", while "daemon-pid" gives "123". An "ERR" answer has no such word and
// gives "".
std::string PhoneSim::status(const std::string& key) {
    std::string s = command("status");
    std::istringstream in(s);
    std::string word;
    while (in >> word)
        if (word.compare(0, key.size() + 1, key + "=") == 0)
            return word.substr(key.size() + 1);
    return "";
}

// A missing field gives 0. Check for it before passing the result to kill(), where 0 means the
// caller's own process group.
pid_t PhoneSim::daemon_pid() {
    return static_cast<pid_t>(std::atoi(status("daemon-pid").c_str()));
}

// A file that can't be opened reads as empty, so wait_for() can start polling before the file
// exists.
std::string PhoneSim::read(std::string_view phone_path) const {
    std::string text;
    FILE* f = std::fopen(path(phone_path).c_str(), "rb");
    if (!f)
        return text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

size_t PhoneSim::count(std::string_view phone_path, std::string_view text) const {
    std::string s = read(phone_path);
    size_t n = 0;
    // Stepping by one counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1))
        ++n;
    return n;
}

bool PhoneSim::wait_for(std::string_view phone_path, std::string_view text, size_t times,
                        int timeout_ms) const {
    // The file is read from its start at every poll, so `times` is a running total: after one
    // restart, a line logged at each start needs 2.
    return eventually([&] { return count(phone_path, text) >= times; }, timeout_ms);
}

// ---- PcPort ----

bool PcPort::open(const std::string& path, std::string* err) {
    close();
    // O_NONBLOCK lets reads and writes return EAGAIN instead of hanging, which the deadlines below
    // depend on. O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        *err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    // Raw mode turns off echo, line buffering and CR/LF translation on this end, so tests can
    // compare replies byte for byte.
    if (::tcgetattr(fd_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    return true;
}

void PcPort::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Carries on after partial writes until all bytes are out. On a closed port write fails with
// EBADF, so the result is false.
bool PcPort::send(std::string_view bytes) {
    size_t done = 0;
    long long end = now_ms() + kWaitMs;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (now_ms() >= end)
            return false;
        // Waits in slices of 50 ms so that the deadline above is looked at again while the line
        // stays full.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

// On a time-out or hang-up the partial text is returned with no error mark, so the caller's
// comparison has to notice it.
std::string PcPort::read_until(const std::vector<std::string>& endings, int timeout_ms,
                               bool anywhere) {
    std::string out;
    long long end = now_ms() + timeout_ms;
    auto done = [&] {
        for (const std::string& e : endings) {
            if (anywhere ? out.find(e) != std::string::npos
                         : (out.size() >= e.size() &&
                            out.compare(out.size() - e.size(), e.size(), e) == 0))
                return true;
        }
        return false;
    };
    while (!done()) {
        int left = static_cast<int>(end - now_ms());
        if (left <= 0 || fd_ < 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            break;
        char buf[65536];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r > 0)
            out.append(buf, static_cast<size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return out;
}

std::string PcPort::read_exactly(size_t n, int timeout_ms) {
    std::string out;
    long long end = now_ms() + timeout_ms;
    while (out.size() < n && fd_ >= 0) {
        int left = static_cast<int>(end - now_ms());
        if (left <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            break;
        char buf[65536];
        // Never asks for more than is still missing, so later bytes stay in the pty for the next
        // call. Readers that take a length first and then that many bytes depend on this.
        ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
        if (r > 0)
            out.append(buf, static_cast<size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return out;
}

std::string PcPort::read_quiet(int quiet_ms) {
    std::string out;
    long long hard_end = now_ms() + kWaitMs;
    while (fd_ >= 0 && now_ms() < hard_end) {
        pollfd p{fd_, POLLIN, 0};
        // Each arrival restarts the quiet period: with 300 ms, bytes at 0, 250 and 500 ms are all
        // collected and the call returns near 800 ms. hard_end stops a stream that never pauses.
        if (::poll(&p, 1, quiet_ms) <= 0)
            break;
        char buf[65536];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r > 0)
            out.append(buf, static_cast<size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return out;
}

void PcPort::drain() {
    char buf[65536];
    // The descriptor is non-blocking, so this ends as soon as nothing is waiting. Bytes sent later
    // will still arrive.
    while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) {
    }
}

// ---- PhoneTest ----

void PhoneTest::SetUp() {
    std::string err;
    ASSERT_TRUE(phone.start(options(), &err)) << err;
    // With the cable unplugged at start the PC end stays closed, and ready() returns false until
    // reopen_pc() succeeds.
    if (phone.status("cable") == "plugged") {
        ASSERT_TRUE(pc.open(phone.path("/pc-tty"), &err)) << err;
    }
}

// The order matters: halt() completes the outputs and records phone-sim's status, the reports and
// logs are read while the sandbox still exists, and stop() removes it last.
void PhoneTest::TearDown() {
    pc.close();
    phone.halt();
    // A report of any program the phone ran fails the test, whatever the test saw.
    std::string reports = phone.sanitizer_reports();
    EXPECT_EQ(reports, "") << "sanitizer reports of the phone's programs";
    // HasFailure() also sees the check just above, so a sanitizer report alone is enough to print
    // the logs.
    if (HasFailure() && !phone.root().empty()) {
        std::string log = phone.read("/portmuxd.log");
        if (log.size() > 3000)
            log = "..." + log.substr(log.size() - 3000);
        std::fprintf(stderr, "---- radio journal ----\n%s---- daemon log (end) ----\n%s\n",
                     phone.read("/radio.log").c_str(), log.c_str());
    }
    phone.stop();
}

// Both log lines are counted from the phone's start, so a test passes 2 after the first restart.
// The waits run one after the other, each with its own time-out.
bool PhoneTest::ready(size_t opened) {
    return pc.is_open() && phone.wait_for("/portmuxd.log", "USB monitor thread launched", opened) &&
           phone.wait_for("/portmuxd.log", "Before the usb select", opened);
}

std::string PhoneTest::at(std::string_view command, int timeout_ms) {
    if (!pc.send(command))
        return "<send failed>";
    return pc.read_until({"\r\nOK\r\n", "\r\nERROR\r\n", "\r\nCONNECT\r\n", "\r\nNO CARRIER\r\n"},
                         timeout_ms);
}

bool PhoneTest::reopen_pc() {
    std::string err;
    return pc.open(phone.path("/pc-tty"), &err);
}

// Returns the whole history each time, so a test notes the size beforehand and indexes from there.
// "radio: oem broadcast x" gives "broadcast x".
std::vector<std::string> PhoneTest::oem_requests() const {
    std::vector<std::string> out;
    std::istringstream in(phone.read("/radio.log"));
    std::string line;
    const std::string prefix = "radio: oem ";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

uint64_t fnv1a(std::string_view data) {
    uint64_t h = 14695981039346656037ULL;
    // FNV-1a works on unsigned bytes, XOR before multiply, and the product wraps modulo 2^64 by
    // design. Empty input gives the starting value.
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131u + (i >> 8) * 7u + 3u) & 0xff);
    return s;
}

} // namespace phonetest
