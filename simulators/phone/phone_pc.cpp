// phone-pc: a scripted PC session against the phone of a running phone-sim, through the PC end
// of the USB cable, printing a transcript. Exit status 0 only when every step checked out.
//
// usage: phone-pc --root ROOT [--timeout MS] [SCRIPT]      (script from standard input without)
//
// Script lines (texts take escapes \r \n \t \s \\ \xNN; # starts a comment):
//   say TEXT                 print TEXT into the transcript
//   send TEXT                write TEXT to the port
//   type TEXT                write TEXT one byte at a time, each once the echo of the one before
//                            came back (as a person types in a terminal)
//   replay FILE              a trace of phone-sim --trace: each run of "<" lines is expected
//                            (joined) before the next ">" line is sent; time stamps are not
//                            kept to
//   expect TEXT              read until the received bytes end with TEXT; they must be TEXT
//                            exactly (what arrived since the last send or expect)
//   sim COMMAND...           a phone-sim control command; its answer must start with "OK"
//   send-data N              write N bytes of call data (every byte value) to the port
//   modem-got-data           the modem received exactly the call data sent, byte for byte
//                            (its count and FNV-1a hash, from `sim modem-stats`)
//   expect-pattern N         read N bytes: they must be the modem's test pattern
//   wait-file FILE TEXT      wait until the sandbox file FILE contains TEXT
//   wait-port-open [N]       wait until the daemon has opened its USB port N times (1)
//   wait-line FILE LINE      wait until the sandbox file FILE has a line that is exactly LINE
//   wait-sim WORD            wait until the answer of `sim status` has the word WORD
//                            (for example restarts=1)
//   expect-nothing           nothing has arrived since the last send (looks, does not wait)
//   fetch-profile NAME       names the profile category NAME (AT+PROF="NAME"), checks the size
//                            answer against ROOT/system/etc/toru/NAME.xml, fetches the file
//                            with AT+PROF=CONTINUE until the end answer, reassembling it from
//                            the length-prefixed chunks, and compares it byte for byte
#include "sim_util.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace phonesim;

struct Session {
    std::string root;
    int timeout_ms = 10000;
    int port = -1;
    std::string data_sent;
    std::string pending; // received but not yet matched

    std::string sim(const std::string& line) {
        std::string path = root + "/phonesim.ctl";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path)
            return "ERR path too long";
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                ::close(fd);
            return "ERR no phone-sim at " + root;
        }
        std::string l = line + "\n";
        write_all(fd, l.data(), l.size());
        std::string answer;
        long long end = now_ms() + timeout_ms;
        while (answer.find('\n') == std::string::npos && now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(end - now_ms())) <= 0)
                break;
            char buf[4096];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0)
                break;
            answer.append(buf, static_cast<size_t>(r));
        }
        ::close(fd);
        size_t nl = answer.find('\n');
        return nl == std::string::npos ? "ERR no answer" : answer.substr(0, nl);
    }

    bool open_port() {
        std::string path = root + "/pc-tty";
        port = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (port < 0) {
            std::printf("cannot open the PC port %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        termios t{};
        if (::tcgetattr(port, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(port, TCSANOW, &t);
        }
        return true;
    }

    bool write_port(const std::string& bytes) {
        size_t done = 0;
        long long end = now_ms() + timeout_ms;
        while (done < bytes.size()) {
            ssize_t w = ::write(port, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (now_ms() > end)
                return false;
            pollfd p{port, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        return true;
    }

    // Reads into `pending` until `done` says so or the time-out passes.
    template <typename Done> bool read_port(Done done) {
        long long end = now_ms() + timeout_ms;
        while (!done()) {
            int left = static_cast<int>(end - now_ms());
            if (left <= 0)
                return false;
            pollfd p{port, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                return false;
            char buf[65536];
            ssize_t r = ::read(port, buf, sizeof buf);
            if (r > 0)
                pending.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
        }
        return true;
    }

    bool file_has(const std::string& file, const std::string& text, size_t times = 1) {
        std::string s;
        read_file(root + "/" + file, &s);
        size_t n = 0;
        for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1))
            ++n;
        return n >= times;
    }

    bool wait_file(const std::string& file, const std::string& text, size_t times = 1) {
        long long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            if (file_has(file, text, times))
                return true;
            timespec ts{0, 10 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
        return false;
    }

    static std::string stat_field(const std::string& line, const std::string& key) {
        std::istringstream in(line);
        std::string w;
        while (in >> w)
            if (w.compare(0, key.size() + 1, key + "=") == 0)
                return w.substr(key.size() + 1);
        return "";
    }

    bool wait_line(const std::string& file, const std::string& line) {
        long long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            std::string s;
            read_file(root + "/" + file, &s);
            std::istringstream in(s);
            for (std::string l; std::getline(in, l);)
                if (l == line)
                    return true;
            timespec ts{0, 10 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
        return false;
    }

    bool wait_sim(const std::string& word, std::string* last) {
        long long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            *last = sim("status");
            for (const std::string& w : split_words(*last))
                if (w == word)
                    return true;
            timespec ts{0, 20 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
        return false;
    }

    // Sends one AT line and reads its reply until `complete` (given what has arrived) says
    // 1 (whole), -1 (cannot become right) or the time-out passes; prints both directions.
    template <typename Complete> int exchange(const std::string& cmd, Complete complete) {
        std::printf("PC  -> %s\n", escape(cmd).c_str());
        pending.clear();
        if (!write_port(cmd)) {
            std::printf("   FAILED: cannot write to the port\n");
            return -1;
        }
        int state = 0;
        read_port([&] { return (state = complete(pending)) != 0; });
        std::printf("PC  <- %s\n", escape(pending).c_str());
        return state;
    }

    bool fetch_profile(const std::string& name);
    bool step(const std::string& line);
};

// The reply to one AT+PROF=CONTINUE: `echo` "+PROF:" then either "OK\r\n" (the end) or the
// chunk length n in decimal, ",", n bytes, "#OK#\r\n"; then the dispatcher's "\r\nOK\r\n".
// Returns 0 while incomplete, 1 when `p` is exactly one whole reply (chunk in `data`, `end`
// set for the end answer), -1 when it cannot be one.
int parse_chunk_reply(const std::string& echo, const std::string& p, std::string* data, bool* end) {
    static const std::string kOk = "\r\nOK\r\n";
    const std::string head = echo + "+PROF:";
    size_t common = std::min(p.size(), head.size());
    if (p.compare(0, common, head, 0, common) != 0)
        return -1;
    if (p.size() <= head.size())
        return 0;
    const std::string fin = head + "OK\r\n" + kOk;
    if (p[head.size()] == 'O') {
        *end = true;
        common = std::min(p.size(), fin.size());
        if (p.compare(0, common, fin, 0, common) != 0)
            return -1;
        return p.size() < fin.size() ? 0 : 1;
    }
    *end = false;
    size_t pos = head.size();
    size_t n = 0;
    while (pos < p.size() && p[pos] >= '0' && p[pos] <= '9' && pos - head.size() < 4)
        n = n * 10 + static_cast<size_t>(p[pos++] - '0');
    if (pos == p.size())
        return 0;
    if (pos == head.size() || p[pos] != ',' || n == 0 || n > 128)
        return -1;
    ++pos;
    const std::string tail = "#OK#\r\n" + kOk;
    size_t whole = pos + n + tail.size();
    if (p.size() > pos + n) {
        size_t have = std::min(p.size() - pos - n, tail.size());
        if (p.compare(pos + n, have, tail, 0, have) != 0 || p.size() > whole)
            return -1;
    }
    if (p.size() < whole)
        return 0;
    *data = p.substr(pos, n);
    return 1;
}

bool Session::fetch_profile(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('"') != std::string::npos) {
        std::printf("   FAILED: bad profile category name %s\n", name.c_str());
        return false;
    }
    const std::string file = "system/etc/toru/" + name + ".xml";
    std::string stored;
    if (!read_file(root + "/" + file, &stored)) {
        std::printf("   FAILED: the sandbox has no %s\n", file.c_str());
        return false;
    }
    static const std::string kOk = "\r\nOK\r\n";
    const std::string naming = "AT+PROF=\"" + name + "\"\r";
    const std::string size_answer =
        naming + "+PROF:3GNORMAL," + std::to_string(stored.size()) + ",#OK#\r\n" + kOk;
    int st = exchange(naming, [&](const std::string& p) {
        size_t common = std::min(p.size(), size_answer.size());
        if (p.compare(0, common, size_answer, 0, common) != 0)
            return -1;
        return p.size() < size_answer.size() ? 0 : 1;
    });
    if (st != 1) {
        std::printf("   FAILED: expected %s (the size of %s)\n", escape(size_answer).c_str(),
                    file.c_str());
        return false;
    }
    // A chunk carries at least one byte, so the file takes at most size/1 requests; with
    // 128-byte chunks it takes ceil(size/128), plus the end answer.
    const std::string cont = "AT+PROF=CONTINUE\r";
    std::string got;
    size_t chunks = 0;
    for (size_t round = 0; round <= stored.size(); ++round) {
        std::string data;
        bool end = false;
        st = exchange(
            cont, [&](const std::string& p) { return parse_chunk_reply(cont, p, &data, &end); });
        if (st != 1) {
            std::printf("   FAILED: expected %s then a chunk (+PROF:N,<N bytes>#OK#\\r\\n) or "
                        "the end (+PROF:OK\\r\\n), then \\r\\nOK\\r\\n\n",
                        escape(cont).c_str());
            return false;
        }
        if (end) {
            bool same = got == stored;
            std::printf("profile %s: %zu bytes in %zu chunks, %s %s (%zu bytes)\n", name.c_str(),
                        got.size(), chunks, same ? "identical to" : "DIFFERENT from", file.c_str(),
                        stored.size());
            return same;
        }
        got += data;
        ++chunks;
    }
    std::printf("   FAILED: more chunks than the file has bytes\n");
    return false;
}

std::string rest_after(const std::string& line, size_t words) {
    size_t pos = 0;
    for (size_t i = 0; i < words; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos)
            return "";
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? "" : line.substr(pos);
}

// Blanks as \s, so that a line's text keeps them where words are split.
std::string spaced(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == ' ' ? std::string("\\s") : std::string(1, c);
    return out;
}

bool Session::step(const std::string& line) {
    std::vector<std::string> w = split_words(line);
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string& op = w[0];
    std::string text;
    if (op == "replay" && w.size() == 2) {
        std::ifstream f(w[1]);
        if (!f) {
            std::printf("cannot read %s\n", w[1].c_str());
            return false;
        }
        std::string l, expected;
        auto flush = [&] {
            if (expected.empty())
                return true;
            std::string e = "expect " + spaced(escape(expected));
            expected.clear();
            return step(e);
        };
        while (std::getline(f, l)) {
            std::vector<std::string> t = split_words(l);
            if (t.size() < 2 || t[0][0] == '#')
                continue;
            std::string bytes;
            if (!unescape(t.size() > 2 ? t[2] : "", &bytes)) {
                std::printf("bad trace line: %s\n", l.c_str());
                return false;
            }
            if (t[1] == "<") {
                expected += bytes;
            } else if (t[1] == ">") {
                if (!flush() || !step("send " + spaced(escape(bytes))))
                    return false;
            }
        }
        return flush();
    }
    if (op == "say") {
        std::printf("\n== %s\n", rest_after(line, 1).c_str());
        return true;
    }
    if (op == "send" || op == "expect" || op == "type") {
        if (!unescape(rest_after(line, 1), &text)) {
            std::printf("bad escape: %s\n", line.c_str());
            return false;
        }
    }
    if (op == "send") {
        std::printf("PC  -> %s\n", escape(text).c_str());
        pending.clear();
        return write_port(text);
    }
    if (op == "type") {
        std::printf("PC  -> %s (a byte at a time)\n", escape(text).c_str());
        pending.clear();
        for (size_t i = 0; i < text.size(); ++i) {
            size_t before = pending.size();
            if (!write_port(text.substr(i, 1)))
                return false;
            char c = text[i];
            if (!read_port([&] { return pending.find(c, before) != std::string::npos; })) {
                std::printf("   FAILED: no echo of %s\n", escape(text.substr(i, 1)).c_str());
                return false;
            }
        }
        return true;
    }
    if (op == "expect") {
        bool ok = read_port([&] {
            return pending.size() >= text.size() &&
                   pending.compare(pending.size() - text.size(), text.size(), text) == 0;
        });
        std::printf("PC  <- %s\n", escape(pending).c_str());
        if (!ok || pending != text) {
            std::printf("   FAILED: expected %s\n", escape(text).c_str());
            return false;
        }
        pending.clear();
        return true;
    }
    if (op == "sim") {
        std::string cmd = rest_after(line, 1);
        std::string answer = sim(cmd);
        std::printf("sim    %s -> %s\n", cmd.c_str(), answer.c_str());
        return answer.compare(0, 2, "OK") == 0;
    }
    if (op == "send-data" && w.size() == 2) {
        size_t n = std::strtoull(w[1].c_str(), nullptr, 10);
        std::string d(n, '\0');
        for (size_t i = 0; i < n; ++i)
            d[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
        data_sent += d;
        std::printf("PC  -> %zu bytes of call data\n", n);
        return write_port(d);
    }
    if (op == "modem-got-data") {
        char want[32];
        std::snprintf(want, sizeof want, "%016" PRIx64,
                      fnv1a(kFnvOffset, data_sent.data(), data_sent.size()));
        std::string stats;
        long long end = now_ms() + timeout_ms;
        do {
            stats = sim("modem-stats");
            if (stat_field(stats, "rx") == std::to_string(data_sent.size()))
                break;
            timespec ts{0, 10 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        } while (now_ms() < end);
        bool ok = stat_field(stats, "rx") == std::to_string(data_sent.size()) &&
                  stat_field(stats, "rx-fnv") == want;
        std::printf("modem  received %s bytes, fnv1a %s (sent %zu, fnv1a %s): %s\n",
                    stat_field(stats, "rx").c_str(), stat_field(stats, "rx-fnv").c_str(),
                    data_sent.size(), want, ok ? "identical" : "DIFFERENT");
        return ok;
    }
    if (op == "expect-pattern" && w.size() == 2) {
        size_t n = std::strtoull(w[1].c_str(), nullptr, 10);
        bool ok = read_port([&] { return pending.size() >= n; });
        bool same = ok && pending.size() == n;
        for (size_t i = 0; same && i < n; ++i)
            same = static_cast<unsigned char>(pending[i]) == pattern_byte(i);
        std::printf("PC  <- %zu bytes from the modem: %s\n", pending.size(),
                    same ? "identical to what it sent" : "NOT what it sent");
        pending.clear();
        return same;
    }
    if (op == "wait-file" && w.size() >= 3) {
        std::string t;
        unescape(rest_after(line, 2), &t);
        bool ok = wait_file(w[1], t);
        std::printf("phone  %s %s \"%s\"\n", w[1].c_str(), ok ? "has" : "NEVER got",
                    escape(t).c_str());
        return ok;
    }
    if (op == "wait-port-open") {
        size_t n = w.size() > 1 ? std::strtoull(w[1].c_str(), nullptr, 10) : 1;
        bool ok = wait_file("portmuxd.log", "USB monitor thread launched", n) &&
                  wait_file("portmuxd.log", "Before the usb select", n);
        std::printf("phone  the daemon %s its USB port%s\n", ok ? "has opened" : "did NOT open",
                    n > 1 ? (" (" + std::to_string(n) + " times)").c_str() : "");
        return ok;
    }
    if (op == "wait-line" && w.size() >= 3) {
        std::string t;
        if (!unescape(rest_after(line, 2), &t)) {
            std::printf("bad escape: %s\n", line.c_str());
            return false;
        }
        bool ok = wait_line(w[1], t);
        std::printf("phone  %s %s the line \"%s\"\n", w[1].c_str(), ok ? "has" : "NEVER got",
                    escape(t).c_str());
        return ok;
    }
    if (op == "wait-sim" && w.size() == 2) {
        std::string last;
        bool ok = wait_sim(w[1], &last);
        std::printf("sim    status %s %s\n", ok ? "has" : "NEVER showed", w[1].c_str());
        if (!ok)
            std::printf("   last status: %s\n", last.c_str());
        return ok;
    }
    if (op == "expect-nothing") {
        for (;;) {
            pollfd p{port, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                break;
            char buf[4096];
            ssize_t r = ::read(port, buf, sizeof buf);
            if (r <= 0)
                break;
            pending.append(buf, static_cast<size_t>(r));
        }
        std::printf("PC  <- %s\n", pending.empty() ? "(nothing)" : escape(pending).c_str());
        if (!pending.empty()) {
            std::printf("   FAILED: expected no reply\n");
            return false;
        }
        return true;
    }
    if (op == "fetch-profile" && w.size() == 2)
        return fetch_profile(w[1]);
    std::printf("unknown script line: %s\n", line.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    Session s;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            s.root = argv[++i];
        else if (a == "--timeout" && i + 1 < argc)
            s.timeout_ms = std::atoi(argv[++i]);
        else if (a == "--help") {
            std::printf("usage: phone-pc --root ROOT [--timeout MS] [SCRIPT]\n");
            return 0;
        } else
            script = a;
    }
    if (s.root.empty() || s.timeout_ms <= 0) {
        std::fprintf(stderr, "usage: phone-pc --root ROOT [--timeout MS] [SCRIPT]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "phone-pc: cannot read %s\n", script.c_str());
            return 2;
        }
    }
    std::istream& in = script.empty() ? std::cin : file;
    if (!s.open_port())
        return 1;
    std::string line;
    while (std::getline(in, line)) {
        if (!s.step(line)) {
            std::printf("\nSESSION FAILED at: %s\n", line.c_str());
            return 1;
        }
    }
    std::printf("\nSESSION OK\n");
    return 0;
}
