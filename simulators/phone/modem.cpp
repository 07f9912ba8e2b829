// The modem processor behind the daemon's modem channel.
#include "modem.h"

#include "radio.h"
#include "sandbox.h"
#include "sim_util.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace phonesim {

namespace {

constexpr size_t kMaxDatagram = 65536;
constexpr long kSendRetryUs = 200000;

bool fill_addr(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Information lines for the few commands a PC program usually asks the modem.
const struct {
    const char* command;
    const char* info;
} kInfo[] = {
    {"ATI", "VND-MODEM-SIM"},     {"AT+CGMI", "VND"},
    {"AT+CSQ", "+CSQ: 23,99"},    {"AT+CREG?", "+CREG: 0,1"},
    {"AT+CGREG?", "+CGREG: 0,1"}, {"AT+COPS?", "+COPS: 0,0,\"SIM NET\",2"},
    {"AT+CPIN?", "+CPIN: READY"},
};

} // namespace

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
    timeval tv{0, kSendRetryUs};
    // Sends block (on the transmit thread) while the daemon's queue is full; the time-out only
    // lets that thread notice stop().
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    tx_ = std::thread(&Modem::tx_main, this);
    return true;
}

void Modem::stop() {
    {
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
}

void Modem::watches(WatchList& list) {
    if (fd_ >= 0)
        list.push_back({fd_, POLLIN, [this](short) { on_readable(); }});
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

void Modem::on_datagram(const char* data, size_t len) {
    if (len == 0) {
        journal_.line("modem", "end of data from the daemon");
        return;
    }
    if (in_call_ && call_online_) {
        if (len == 3 && std::memcmp(data, "+++", 3) == 0) {
            call_online_ = false;
            journal_.line("modem", "escape: call held in command state");
            send("\r\nOK\r\n");
            return;
        }
        call_rx_ += len;
        call_rx_hash_ = fnv1a(call_rx_hash_, data, len);
        if (!sink_)
            send(std::string(data, len));
        return;
    }
    command_bytes(data, len);
}

void Modem::command_bytes(const char* data, size_t len) {
    if (echo_)
        send(std::string(data, len));
    for (size_t i = 0; i < len; ++i) {
        char c = data[i];
        if (c == '\r') {
            std::string l = line_;
            line_.clear();
            command_line(l);
            if (in_call_ && call_online_ && i + 1 < len) {
                on_datagram(data + i + 1, len - i - 1); // data right behind the dial
                return;
            }
        } else if (c == '\n' && line_.empty()) {
            // the LF of a CR LF line end
        } else if (line_.size() < 8192) {
            line_ += c;
        }
    }
}

void Modem::command_line(const std::string& raw) {
    std::string line = upper(raw);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    if (line.empty())
        return;
    ++commands_;
    journal_.line("modem", "command \"" + escape(raw) + "\"");
    if (line.compare(0, 2, "AT") != 0) {
        send("\r\nERROR\r\n");
        return;
    }
    if (line.compare(0, 3, "ATD") == 0) {
        if (in_call_) {
            send("\r\nERROR\r\n");
            return;
        }
        in_call_ = call_online_ = true;
        call_rx_ = 0;
        call_rx_hash_ = kFnvOffset;
        std::string number = raw.substr(3);
        if (!number.empty() &&
            (upper(number.substr(0, 1)) == "T" || upper(number.substr(0, 1)) == "P"))
            number.erase(0, 1); // tone or pulse
        journal_.line("modem", "dial " + escape(number) + ": CONNECT");
        send("\r\nCONNECT\r\n");
        if (auto_events_)
            radio_.send_event(11004, {1});
        return;
    }
    if (line == "ATH" || line == "ATH0") {
        if (in_call_)
            end_call("\r\nOK\r\n");
        else
            send("\r\nOK\r\n");
        return;
    }
    if (line == "ATO" || line == "ATO0") {
        if (!in_call_) {
            send("\r\nNO CARRIER\r\n");
            return;
        }
        call_online_ = true;
        send("\r\nCONNECT\r\n");
        return;
    }
    if (line == "ATE0" || line == "ATE1") {
        echo_ = line == "ATE1";
        send("\r\nOK\r\n");
        return;
    }
    for (const auto& i : kInfo)
        if (line == i.command) {
            send(std::string("\r\n") + i.info + "\r\n\r\nOK\r\n");
            return;
        }
    send("\r\nOK\r\n");
}

void Modem::end_call(const char* reply) {
    char text[160];
    std::snprintf(text, sizeof text, "call ended: %" PRIu64 " bytes received, fnv1a %016" PRIx64,
                  call_rx_, call_rx_hash_);
    journal_.line("modem", text);
    in_call_ = call_online_ = false;
    send(reply);
    if (auto_events_)
        radio_.send_event(11004, {0});
}

bool Modem::hang_up() {
    if (!in_call_)
        return false;
    end_call("\r\nNO CARRIER\r\n");
    return true;
}

bool Modem::set_data_mode(const std::string& mode) {
    if (mode != "echo" && mode != "sink")
        return false;
    sink_ = mode == "sink";
    return true;
}

std::string Modem::stats() const {
    char text[400];
    std::snprintf(text, sizeof text,
                  "state=%s data=%s echo=%s auto-events=%s rx=%" PRIu64 " rx-fnv=%016" PRIx64
                  " datagrams=%" PRIu64 " commands=%" PRIu64 " tx=%" PRIu64 " tx-pending=%" PRIu64
                  " tx-dropped=%" PRIu64,
                  in_call_ ? (call_online_ ? "call" : "call-command") : "command",
                  sink_ ? "sink" : "echo", echo_ ? "on" : "off", auto_events_ ? "on" : "off",
                  call_rx_, call_rx_hash_, datagrams_rx_, commands_, tx_bytes_.load(),
                  tx_pending_.load(), tx_dropped_.load());
    return text;
}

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
    tx_pending_ += bytes.size();
    {
        std::lock_guard<std::mutex> g(tx_lock_);
        jobs_.push_back(Job{Job::Bytes, std::move(bytes), 0, 0});
    }
    tx_cv_.notify_one();
}

void Modem::send_pattern(uint64_t count, size_t chunk) {
    tx_pending_ += count;
    {
        std::lock_guard<std::mutex> g(tx_lock_);
        jobs_.push_back(Job{Job::Pattern, {}, count, chunk});
    }
    tx_cv_.notify_one();
}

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
            tx_cv_.wait(g, [this] { return tx_stop_ || !jobs_.empty(); });
            if (tx_stop_)
                return;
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
