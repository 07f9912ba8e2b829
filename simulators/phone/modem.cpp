// The modem processor behind the daemon's modem channel.
#include "modem.h"

#include "radio.h"
#include "sandbox.h"
#include "sim_util.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace phonesim {

namespace {

// Size of the receive buffer and upper limit for one pattern datagram. recv() on a datagram socket
// cuts off what does not fit in the buffer.
constexpr size_t kMaxDatagram = 65536;
constexpr long kSendRetryUs = 200000;

// Fails on a path that leaves no room for the terminating zero: with Linux's 108-byte sun_path,
// 107 characters fit and 108 do not. A cut-off path would name another socket, so callers must
// check the result.
bool fill_addr(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Accepts LF and CR LF line ends and keeps empty lines: "a\r\n\nb\n" gives "a", "" and "b". A
// final line break adds no empty line, and a last line without one is still returned.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        out.push_back(l);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return out;
}

// The stores a new sandbox starts with; the user edits them (they are read on every command).
const char kPhonebook[] = R"(# INDEX NUMBER NAME (a number starting with + is international)
1 +15550100 Alice Example
2 5550101 Bob Example
3 *99# Dial-up
)";
const char kMessages[] =
    R"(# INDEX|STATUS|FROM OR TO|TIME STAMP|TEXT   (STATUS: REC UNREAD, REC READ, STO UNSENT, STO SENT)
1|REC READ|+15550100|24/01/02,10:00:00+00|Hello from the network
2|REC UNREAD|+15550101|24/01/03,11:30:00+00|Your data plan is ready
)";
const char kTableHelp[] =
    R"(# Rows added to (or replacing) the modem's built-in table, read when phone-sim starts:
#   COMMAND FORM REPLY      e.g.   +CSQ exec +CSQ: 10,99
# FORM is exec, query, test or set; see phone-sim's documentation for the rest.
)";
// Highest index that phonebook() accepts as well as the size reported to the interpreter, so the
// two cannot disagree.
constexpr int kPhonebookSize = 250;

} // namespace

// Sets up the socket, the timer, the user's files and the command table, and starts the transmit
// thread last. On failure it returns false with the reason in err, and the thread has not been
// started.
bool Modem::start(std::string* err) {
    std::string path = sandbox_.path("/dev/svnet0/modem");
    daemon_addr_ = sandbox_.path("/dev/svnet0/daemon");
    sockaddr_un a;
    if (!fill_addr(path, &a)) {
        *err = "modem socket path too long";
        return false;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *err = "cannot make the modem socket";
        return false;
    }
    ::unlink(path.c_str());
    // bind() refuses a path that already exists, even a socket file left by an earlier run, hence
    // the unlink just before.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *err = "cannot bind the modem socket " + path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    ::chmod(path.c_str(), 0666);
    give_to(path, sandbox_.uid(), sandbox_.gid());
    int big = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // 200000 microseconds, so a blocked send returns about five times a second and tx_datagram()
    // can look at tx_stop_.
    timeval tv{0, kSendRetryUs};
    // Sends block (on the transmit thread) while the daemon's queue is full; the time-out only
    // lets that thread notice stop().
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    make_dirs(sandbox_.path("/modem"));
    // Written only where the file is missing, so the user's edits survive the next start.
    const std::pair<const char*, const char*> stores[] = {{"/modem/phonebook.txt", kPhonebook},
                                                          {"/modem/sms.txt", kMessages},
                                                          {"/modem/at-table.txt", kTableHelp}};
    for (const auto& [file, text] : stores)
        if (::access(sandbox_.path(file).c_str(), F_OK) != 0)
            write_file(sandbox_.path(file), text);
    if (!load_table(sandbox_.path("/modem/at-table.txt"), err))
        return false;
    // Must come after fd_ and daemon_addr_ are set: tx_datagram() reads both without taking
    // tx_lock_.
    tx_ = std::thread(&Modem::tx_main, this);
    return true;
}

// Puts the path in front of the interpreter's own error text, so that a bad row can be traced to
// its file.
bool Modem::load_table(const std::string& path, std::string* err) {
    std::string text;
    if (!read_file(path, &text)) {
        *err = "cannot read the modem table " + path;
        return false;
    }
    if (!at_.load(text, err)) {
        *err = path + ": " + *err;
        return false;
    }
    return true;
}

// The transmit thread is joined before fd_ is closed, since it may be inside sendto() on that
// descriptor. Each descriptor is set to -1 afterwards and joinable() is checked, so a second call,
// or one after a failed start(), finds nothing to release twice.
void Modem::stop() {
    {
        // Set under the lock so that the thread cannot miss the wake-up between testing its wait
        // condition and going to sleep.
        std::lock_guard<std::mutex> g(tx_lock_);
        tx_stop_ = true;
    }
    tx_cv_.notify_all();
    if (tx_.joinable())
        tx_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(sandbox_.path("/dev/svnet0/modem").c_str());
    }
    fd_ = -1;
    if (timer_fd_ >= 0)
        ::close(timer_fd_);
    timer_fd_ = -1;
    stop_peer();
    if (data_slave_ >= 0) {
        ::close(data_slave_);
        ::unlink(sandbox_.path("/modem-data").c_str());
    }
    data_slave_ = -1;
}

// Lists only what the modem can act on now. The peer is left out until the call is online, so its
// bytes wait in the pty or socket and cannot overtake CONNECT. POLLOUT is asked for only with
// bytes pending; otherwise a writable peer would wake the loop without pause.
void Modem::watches(WatchList& list) {
    if (fd_ >= 0)
        list.push_back({fd_, POLLIN, [this](short) { on_readable(); }});
    if (data_fd_ >= 0 && in_call_ && call_online_)
        list.push_back({data_fd_, static_cast<short>(POLLIN | (data_out_.empty() ? 0 : POLLOUT)),
                        [this](short ev) {
                            if (ev & POLLOUT)
                                on_peer_writable();
                            if (data_fd_ >= 0 && (ev & (POLLIN | POLLHUP | POLLERR)))
                                on_peer_readable();
                        }});
    if (timer_fd_ >= 0 && !due_.empty())
        list.push_back({timer_fd_, POLLIN, [this](short) { on_timer(); }});
}

void Modem::arm_timer() {
    if (timer_fd_ < 0 || due_.empty())
        return;
    // At least 1 ms, because an all-zero it_value disarms a timerfd instead of firing it, and an
    // answer already overdue would then never go out. A wait of 1500 ms becomes 1 s and 500000000
    // ns.
    long long wait = std::max(1LL, due_.front().at_ms - now_ms());
    itimerspec t{};
    t.it_value.tv_sec = wait / 1000;
    t.it_value.tv_nsec = (wait % 1000) * 1000000;
    ::timerfd_settime(timer_fd_, 0, &t, nullptr);
}

// Sends the answers that have come due, then replays the input that was held behind them.
void Modem::on_timer() {
    uint64_t ticks;
    // Reading takes the expiry count and makes the descriptor unreadable again; without it poll()
    // would report the timer at once on each round.
    ssize_t r = ::read(timer_fd_, &ticks, sizeof ticks);
    (void)r;
    while (!due_.empty() && due_.front().at_ms <= now_ms()) {
        AtInterpreter::Answer a = std::move(due_.front().answer);
        due_.pop_front();
        a.delay_ms = 0;
        answer(a);
    }
    if (!due_.empty()) {
        arm_timer();
        return;
    }
    std::string held;
    // Emptied before the replay, because a delayed command among the held bytes makes
    // command_bytes() put the remainder back into held_.
    held.swap(held_);
    if (!held.empty())
        on_datagram(held.data(), held.size());
}

void Modem::on_readable() {
    static char buf[kMaxDatagram];
    // A bounded batch per wake-up keeps the other parts of the loop served.
    for (int i = 0; i < 64; ++i) {
        ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0)
            return;
        ++datagrams_rx_;
        on_datagram(buf, static_cast<size_t>(r));
    }
}

// Decides what received bytes mean, and the order of the tests matters: input behind a delayed
// answer is parked first, since that answer may be the CONNECT that turns the following bytes from
// commands into call data.
void Modem::on_datagram(const char* data, size_t len) {
    if (len == 0) {
        journal_.line("modem", "end of data from the daemon");
        return;
    }
    if (!due_.empty()) {
        held_.append(data, len); // behind an answer that is not yet due
        return;
    }
    if (in_call_ && call_online_) {
        // The escape "+++" comes alone: in one datagram, or in datagrams of nothing but "+"
        // (a program that writes a byte at a time). Held back until it is whole or spoilt.
        if (len <= 3 && std::all_of(data, data + len, [](char c) { return c == '+'; }) &&
            escape_run_ + len <= 3) {
            // Adds up over datagrams: "+", "+", "+" completes the escape. "++" followed by "++"
            // would make 4, so the condition fails, the two held characters are passed on as data
            // below, and the new datagram follows them.
            escape_run_ += len;
            if (escape_run_ < 3)
                return;
            escape_run_ = 0;
            call_online_ = false;
            journal_.line("modem", "escape: call held in command state");
            send(at_.result(AtResult::Ok));
            return;
        }
        if (escape_run_ > 0) {
            std::string held(escape_run_, '+');
            escape_run_ = 0;
            call_data(held.data(), held.size());
        }
        call_data(data, len);
        return;
    }
    command_bytes(data, len);
}

// Counts and hashes the bytes before choosing their destination, so the statistics are the same in
// each data mode. With no peer and a mode other than echo the bytes go no further.
void Modem::call_data(const char* data, size_t len) {
    {
        call_rx_ += len;
        call_rx_hash_ = fnv1a(call_rx_hash_, data, len);
        if (data_fd_ >= 0) {
            data_out_.append(data, len);
            on_peer_writable();
        } else if (data_mode_ == "echo") {
            send(std::string(data, len));
        }
    }
}

// Collects bytes into line_, which persists between calls, so a command may arrive split over
// several datagrams. CR ends a command. After each one the state is looked at again, because the
// command may have delayed its answer or started a call, and the rest of the buffer then belongs
// elsewhere.
void Modem::command_bytes(const char* data, size_t len) {
    // Echoed a line at a time, just before its answer: what is held back behind a late answer,
    // or is call data behind a dial, is not echoed here.
    size_t echoed = 0;
    // The mark advances even with echo off, so a line received before echo is switched on is not
    // echoed later.
    auto echo_to = [&](size_t end) {
        if (at_.echo() && end > echoed)
            send(std::string(data + echoed, end - echoed));
        echoed = end;
    };
    for (size_t i = 0; i < len; ++i) {
        char c = data[i];
        if (c == '\r') {
            // Before the command runs, so a line that switches echo off is still echoed itself.
            echo_to(i + 1);
            std::string l = line_;
            line_.clear();
            command_line(l);
            if (!due_.empty() && i + 1 < len) {
                held_.append(data + i + 1, len - i - 1);
                return;
            }
            if (in_call_ && call_online_ && i + 1 < len) {
                on_datagram(data + i + 1, len - i - 1); // data right behind the dial
                return;
            }
        } else if (c == '\n' && line_.empty()) {
            // the LF of a CR LF line end
        } else if (line_.size() < 8192) {
            // Characters beyond 8192 are dropped until the next CR, which bounds the memory an
            // endless line can take.
            line_ += c;
        }
    }
    echo_to(len);
}

// Runs the command at once, even when its answer is delayed: a dial takes effect in at_.line(),
// and only the bytes and the step to online wait in due_. An empty line gets no answer and is not
// counted.
void Modem::command_line(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    if (line.empty())
        return;
    ++commands_;
    journal_.line("modem", "command \"" + escape(raw) + "\"");
    AtInterpreter::Answer a = at_.line(line);
    if (a.delay_ms > 0) {
        journal_.line("modem", "answer held back " + std::to_string(a.delay_ms) + " ms");
        due_.push_back({now_ms() + a.delay_ms, std::move(a)});
        arm_timer();
        return;
    }
    answer(a);
}

// Queues the answer before going online, so CONNECT is ahead of the peer's data in jobs_. in_call_
// is tested again because the call may have ended while a delayed answer was waiting.
void Modem::answer(const AtInterpreter::Answer& a) {
    send(a.bytes);
    if (a.went_online && in_call_)
        call_online_ = true;
}

// Refuses a second call while one is up. Otherwise it starts the byte count and hash afresh, so
// that they cover one call, and in command mode starts a new process for it.
bool Modem::dial(const std::string& number) {
    if (in_call_)
        return false;
    in_call_ = true;
    call_online_ = false; // once CONNECT has gone out
    escape_run_ = 0;
    call_rx_ = 0;
    call_rx_hash_ = kFnvOffset;
    journal_.line("modem", "dial " + escape(number) + ": CONNECT");
    if (data_mode_ == "command")
        start_peer();
    if (auto_events_) {
        radio_.send_event(11004, {1});
        dun_reported_ = true;
    }
    return true;
}

// The empty text makes send() queue nothing; the command that hung up gets its reply through
// answer().
void Modem::hang_up_by_command() {
    if (in_call_)
        end_call("");
}

// True for the whole call, also while it is held in command state after "+++"; call_online_ is the
// narrower condition, that bytes are call data.
bool Modem::online() {
    return in_call_;
}

// A property that is missing or empty gives way to the fallback. False means that the name is
// unknown, and out is then left alone.
bool Modem::value(const std::string& name, std::string* out) {
    const struct {
        const char* name;
        const char* prop;
        const char* fallback;
    } known[] = {
        {"model", "ro.product.model", "QM-V5200"},
        {"revision", "ril.sw_ver", "V5200XXKJ2"},
        {"maker", "ro.product.manufacturer", "VND"},
    };
    for (const auto& k : known)
        if (name == k.name) {
            if (!sandbox_.get_prop(k.prop, out) || out->empty())
                *out = k.fallback;
            return true;
        }
    if (name == "imei") {
        *out = sandbox_.imei();
        return true;
    }
    return false;
}

// Reads the file afresh on each call. Lines with fewer than two words, comments and indexes
// outside 1 to 250 are skipped; atoi() gives 0 for a word that is no number, so those go too.
std::vector<AtHost::Contact> Modem::phonebook() {
    std::vector<Contact> out;
    std::string text;
    if (!read_file(sandbox_.path("/modem/phonebook.txt"), &text))
        return out;
    for (const std::string& l : split_lines(text)) {
        std::vector<std::string> w = split_words(l);
        if (w.size() < 2 || w[0][0] == '#')
            continue;
        int index = std::atoi(w[0].c_str());
        if (index < 1 || index > kPhonebookSize)
            continue;
        size_t name_at = l.find(w[1]) + w[1].size();
        size_t first = l.find_first_not_of(" \t", name_at);
        std::string name = first == std::string::npos ? "" : l.substr(first);
        // 145 and 129 are the standard address types for international and unknown numbers, chosen
        // by the leading +.
        out.push_back({index, w[1], w[1][0] == '+' ? 145 : 129, name});
    }
    return out;
}

int Modem::phonebook_size() {
    return kPhonebookSize;
}

// A line needs five fields and an index of at least 1, or it is skipped.
std::vector<AtHost::Message> Modem::messages() {
    std::vector<Message> out;
    std::string text;
    if (!read_file(sandbox_.path("/modem/sms.txt"), &text))
        return out;
    for (const std::string& l : split_lines(text)) {
        if (l.empty() || l[0] == '#')
            continue;
        std::vector<std::string> f;
        size_t at = 0, bar;
        // Stops after four bars, so the text may contain bars itself: "1|REC READ|+1|t|a|b" has
        // the text "a|b".
        while (f.size() < 4 && (bar = l.find('|', at)) != std::string::npos) {
            f.push_back(l.substr(at, bar - at));
            at = bar + 1;
        }
        f.push_back(l.substr(at));
        if (f.size() != 5 || std::atoi(f[0].c_str()) < 1)
            continue;
        out.push_back({std::atoi(f[0].c_str()), f[1], f[2], f[3], f[4]});
    }
    return out;
}

// Ends the call in a fixed order: state, peer, final reply, event. The count and hash are kept, so
// stats() can still show them until the next dial or reset.
void Modem::end_call(const std::string& reply) {
    char text[160];
    std::snprintf(text, sizeof text, "call ended: %" PRIu64 " bytes received, fnv1a %016" PRIx64,
                  call_rx_, call_rx_hash_);
    journal_.line("modem", text);
    in_call_ = call_online_ = false;
    if (data_mode_ == "command")
        stop_peer();
    send(reply);
    if (auto_events_) {
        radio_.send_event(11004, {0});
        dun_reported_ = false;
    }
}

// Ends the call from the network's side with NO CARRIER. The first branch covers a call that was
// only reported, with none in progress; there is no peer or count to finish then. Returns false
// when there was nothing to end.
bool Modem::hang_up() {
    if (!in_call_ && dun_reported_) {
        journal_.line("modem", "the reported call ends: NO CARRIER");
        send(at_.result(AtResult::NoCarrier));
        if (auto_events_) {
            radio_.send_event(11004, {0});
            dun_reported_ = false;
        }
        return true;
    }
    if (!in_call_)
        return false;
    end_call(at_.result(AtResult::NoCarrier));
    return true;
}

// Follows the &D setting: 2 hangs up, 1 keeps the call but returns to command state as the escape
// does, and other values leave the call alone.
void Modem::dtr_dropped() {
    if (!in_call_)
        return;
    std::string mode = at_.setting("dtr");
    journal_.line("modem", "DTR dropped (&D" + mode + ") in a call");
    if (mode == "2") {
        hang_up();
    } else if (mode == "1" && call_online_) {
        call_online_ = false;
        send(at_.result(AtResult::Ok));
    }
}

// Choosing the current mode again succeeds without disturbing a running peer. Any other change
// stops the old peer first, since stop_peer() and the link belong to the old mode.
bool Modem::set_data_mode(const std::string& mode) {
    if (mode != "echo" && mode != "sink" && mode != "pty" && mode != "command")
        return false;
    if (mode == "command" && data_command_.empty())
        return false;
    if (mode == data_mode_)
        return true;
    stop_peer();
    if (data_slave_ >= 0)
        ::close(data_slave_);
    data_slave_ = -1;
    ::unlink(sandbox_.path("/modem-data").c_str());
    data_mode_ = mode;
    sink_ = mode == "sink";
    // The pty is made at once, so that a program can open it before a call. A command is started
    // per call, hence only now if one is already up.
    if (mode == "pty")
        start_peer();
    else if (mode == "command" && in_call_)
        start_peer();
    return mode != "pty" || data_fd_ >= 0;
}

void Modem::start_peer() {
    if (data_fd_ >= 0)
        return;
    if (data_mode_ == "pty") {
        int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0 ||
            ::ptsname_r(m, name, sizeof name) != 0) {
            if (m >= 0)
                ::close(m);
            journal_.line("modem", "cannot make the call data pty");
            return;
        }
        // The modem keeps the slave side open itself, so the master does not see a hang-up
        // whenever the user's program closes the pty. Raw mode stops the terminal layer from
        // echoing or altering the call's bytes.
        data_slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (data_slave_ >= 0 && ::tcgetattr(data_slave_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(data_slave_, TCSANOW, &t);
        }
        // The event loop has a single thread, so a peer that does not read must not block it;
        // unsent bytes stay in data_out_.
        set_nonblocking(m);
        data_fd_ = m;
        std::string link = sandbox_.path("/modem-data");
        ::unlink(link.c_str());
        if (::symlink(name, link.c_str()) != 0)
            journal_.line("modem", "cannot link " + link);
        journal_.line("modem",
                      std::string("call data goes to the pty ") + name + " (" + link + ")");
        return;
    }
    if (data_mode_ != "command")
        return;
    // One end becomes the command's standard input and output. Both originals are close-on-exec,
    // but the dup2() copies are not, so the command keeps just those. The parent closes its copy
    // of sv[1]; otherwise it would never read end of file when the command exits.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        ::execl("/bin/sh", "sh", "-c", data_command_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return;
    }
    set_nonblocking(sv[0]);
    data_fd_ = sv[0];
    data_pid_ = pid;
    journal_.line("modem", "call data goes to the command \"" + escape(data_command_) + "\", pid " +
                               std::to_string(pid));
}

// Drops the bytes not yet written and ends the command, if there is one. It does nothing when
// there is no peer, so on_peer_readable() may call it and then reach it again through hang_up().
void Modem::stop_peer() {
    if (data_fd_ >= 0)
        ::close(data_fd_);
    data_fd_ = -1;
    data_out_.clear();
    if (data_pid_ > 0) {
        ::kill(data_pid_, SIGTERM);
        int st = 0;
        // Gives the process up to 400 times 5 ms, 2 seconds, to end after SIGTERM; the caller is
        // blocked meanwhile. Once it has been collected here, the waitpid() below returns -1, not
        // 0, and SIGKILL is not sent.
        for (int i = 0; i < 400 && ::waitpid(data_pid_, &st, WNOHANG) == 0; ++i)
            ::usleep(5000);
        if (::waitpid(data_pid_, &st, WNOHANG) == 0) {
            ::kill(data_pid_, SIGKILL);
            ::waitpid(data_pid_, &st, 0);
        }
    }
    data_pid_ = -1;
}

// Called straight from call_data() as well as by the loop, so data normally leaves without waiting
// for a poll round. A partial write removes only the part that was taken.
void Modem::on_peer_writable() {
    while (!data_out_.empty() && data_fd_ >= 0) {
        ssize_t w = ::write(data_fd_, data_out_.data(), data_out_.size());
        if (w <= 0)
            return; // full: the rest waits for POLLOUT
        data_out_.erase(0, static_cast<size_t>(w));
    }
}

// Takes at most 1500 bytes per wake-up and passes them on as one datagram. End of file counts only
// in command mode, where the command's exit ends the call with NO CARRIER.
void Modem::on_peer_readable() {
    char buf[1500];
    ssize_t r = ::read(data_fd_, buf, sizeof buf);
    if (r > 0) {
        send(std::string(buf, static_cast<size_t>(r)));
        return;
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO))
        return; // EIO: no peer on the pty now
    if (data_mode_ == "command") {
        journal_.line("modem", "the call's command ended");
        stop_peer();
        hang_up();
    }
}

std::string Modem::stats() const {
    char text[400];
    std::snprintf(text, sizeof text,
                  "state=%s data=%s echo=%s auto-events=%s rx=%" PRIu64 " rx-fnv=%016" PRIx64
                  " datagrams=%" PRIu64 " commands=%" PRIu64 " tx=%" PRIu64 " tx-pending=%" PRIu64
                  " tx-dropped=%" PRIu64,
                  in_call_ ? (call_online_ ? "call" : "call-command") : "command",
                  data_mode_.c_str(), at_.echo() ? "on" : "off", auto_events_ ? "on" : "off",
                  call_rx_, call_rx_hash_, datagrams_rx_, commands_, tx_bytes_.load(),
                  tx_pending_.load(), tx_dropped_.load());
    return text;
}

// tx_pending_ is left out on purpose: it counts bytes still queued, and the transmit thread will
// subtract them later. Zeroing it now would make that unsigned subtraction wrap round.
void Modem::reset_stats() {
    call_rx_ = 0;
    call_rx_hash_ = kFnvOffset;
    datagrams_rx_ = commands_ = 0;
    tx_bytes_ = 0;
    tx_dropped_ = 0;
}

void Modem::send(std::string bytes) {
    if (bytes.empty())
        return;
    // Added before the job is visible to the transmit thread, which could otherwise subtract the
    // bytes first and wrap the counter below zero.
    tx_pending_ += bytes.size();
    {
        std::lock_guard<std::mutex> g(tx_lock_);
        jobs_.push_back(Job{Job::Bytes, std::move(bytes), 0, 0});
    }
    tx_cv_.notify_one();
}

// Queues only the description; the bytes are made in tx_main(), so a large count needs no memory
// here.
void Modem::send_pattern(uint64_t count, size_t chunk) {
    tx_pending_ += count;
    {
        std::lock_guard<std::mutex> g(tx_lock_);
        jobs_.push_back(Job{Job::Pattern, {}, count, chunk});
    }
    tx_cv_.notify_one();
}

// Needs its own kind of job, as send() ignores empty text. Going through the same queue keeps it
// behind the data sent before it.
void Modem::send_end_of_data() {
    {
        std::lock_guard<std::mutex> g(tx_lock_);
        jobs_.push_back(Job{Job::EndOfData, {}, 0, 0});
    }
    tx_cv_.notify_one();
}

// One datagram to the daemon. Blocks while the daemon's queue is full; gives up when the
// daemon's socket is not there (the datagram is lost, as on a channel nobody listens to).
bool Modem::tx_datagram(const char* data, size_t len) {
    sockaddr_un a;
    if (!fill_addr(daemon_addr_, &a))
        return false;
    for (;;) {
        ssize_t w = ::sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (w >= 0)
            return true;
        // EAGAIN here is the send time-out, so the same datagram is tried again until it is taken
        // or stop() is called.
        if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) {
            {
                std::lock_guard<std::mutex> g(tx_lock_);
                if (tx_stop_)
                    return false;
            }
            continue;
        }
        return false;
    }
}

void Modem::tx_main() {
    static char buf[kMaxDatagram];
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> g(tx_lock_);
            // Stopping wins over waiting jobs: what is still in jobs_ at that moment is not sent.
            tx_cv_.wait(g, [this] { return tx_stop_ || !jobs_.empty(); });
            if (tx_stop_)
                return;
            // Taken out under the lock but sent without it, so the event loop can queue more while
            // a send is blocked.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        switch (job.kind) {
        case Job::Bytes:
            if (tx_datagram(job.bytes.data(), job.bytes.size()))
                tx_bytes_ += job.bytes.size();
            else
                tx_dropped_ += job.bytes.size();
            tx_pending_ -= job.bytes.size();
            break;
        case Job::Pattern: {
            // A chunk of 0 selects 1500. With a count of 3500 that gives datagrams of 1500, 1500
            // and 500 bytes, whose contents run on from done, so the stream is the same whatever
            // the chunk size.
            size_t chunk = job.chunk ? std::min(job.chunk, kMaxDatagram) : 1500;
            uint64_t done = 0;
            while (done < job.count) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, job.count - done));
                for (size_t i = 0; i < n; ++i)
                    buf[i] = static_cast<char>(pattern_byte(done + i));
                bool ok = tx_datagram(buf, n);
                if (ok)
                    tx_bytes_ += n;
                else
                    tx_dropped_ += n;
                tx_pending_ -= n;
                done += n;
                // A lost datagram does not end the pattern: the rest is still tried and counted as
                // sent or dropped. Only stop() ends it early.
                if (!ok) {
                    std::lock_guard<std::mutex> g(tx_lock_);
                    if (tx_stop_)
                        return;
                }
            }
            break;
        }
        case Job::EndOfData:
            tx_datagram("", 0);
            break;
        }
    }
}

} // namespace phonesim
