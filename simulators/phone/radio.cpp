// The radio interface daemon stand-in.
#include "radio.h"

#include "sandbox.h"
#include "sim_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace phonesim {

namespace {

// The kind is the first word of a packet. Hello and Oem come from a client; Welcome and Unsol go
// to it.
constexpr uint32_t kKindHello = 1;
constexpr uint32_t kKindWelcome = 2;
constexpr uint32_t kKindOem = 3;
constexpr uint32_t kKindUnsol = 4;
// Three 4-byte words: kind, id and payload length.
constexpr size_t kHeader = 12;
// Includes the header, so a payload has at most 4084 bytes. A longer incoming packet is cut off by
// recv and then fails the length check in on_client.
constexpr size_t kMaxPacket = 4096;

// Copies in host byte order, which suits a Unix socket because both ends run on the same machine;
// memcpy also needs no alignment.
void put_u32(char* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
uint32_t get_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Sends header and payload as one message. False means the payload is too long or the send failed;
// nothing is queued for another try.
bool send_packet(int fd, uint32_t kind, uint32_t id, const void* data, size_t len) {
    if (len > kMaxPacket - kHeader)
        return false;
    char pkt[kMaxPacket];
    put_u32(pkt, kind);
    put_u32(pkt + 4, id);
    put_u32(pkt + 8, static_cast<uint32_t>(len));
    // The welcome passes a null pointer with length 0, which memcpy must not be given.
    if (len)
        std::memcpy(pkt + kHeader, data, len);
    // A full client makes the send fail instead of blocking the loop, and a closed one gives an
    // error instead of SIGPIPE.
    ssize_t w = ::send(fd, pkt, kHeader + len, MSG_NOSIGNAL | MSG_DONTWAIT);
    return w == static_cast<ssize_t>(kHeader + len);
}

} // namespace

bool Radio::start(std::string* err) {
    std::string path = sandbox_.path("/dev/socket/rild-sim");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero has to fit as well.
    if (path.size() >= sizeof a.sun_path) {
        *err = "radio socket path too long";
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so on_client gets one packet per recv and needs no
    // reassembly.
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        *err = "cannot make the radio socket";
        return false;
    }
    ::unlink(path.c_str());
    // bind fails if the path already exists, hence the unlink before it. The error text is built
    // before close, which could change errno.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        *err = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    ::chmod(path.c_str(), 0666);
    give_to(path, sandbox_.uid(), sandbox_.gid());
    return true;
}

// Resetting listen_fd_ to -1 lets a second call skip the close and unlink, and makes watches()
// leave the listener out.
void Radio::stop() {
    drop_clients();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(sandbox_.path("/dev/socket/rild-sim").c_str());
    }
    listen_fd_ = -1;
}

void Radio::drop_clients() {
    for (Client& c : clients_) {
        ::close(c.fd);
        journal_.line("radio", "client dropped");
    }
    clients_.clear();
    // Handlers made by watches() hold indexes into clients_, so the epoch changes whenever entries
    // are removed.
    ++loop_epoch;
}

// Connections that haven't said hello, or were refused, are not counted.
int Radio::clients() const {
    int n = 0;
    for (const Client& c : clients_)
        n += c.welcomed;
    return n;
}

void Radio::watches(WatchList& list) {
    if (listen_fd_ >= 0)
        list.push_back({listen_fd_, POLLIN, [this](short) { on_accept(); }});
    // Captures the index, not a reference, since accepting a client can move the vector's
    // elements.
    for (size_t i = 0; i < clients_.size(); ++i)
        list.push_back({clients_[i].fd, POLLIN, [this, i](short) { on_client(i); }});
}

void Radio::on_accept() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Not welcomed until its hello arrives, so requests sent before that are ignored.
    if (fd >= 0)
        clients_.push_back({fd, false});
}

void Radio::on_client(size_t index) {
    if (index >= clients_.size())
        return;
    Client& c = clients_[index];
    char pkt[kMaxPacket];
    ssize_t r = ::recv(c.fd, pkt, sizeof pkt, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (r <= 0) {
        ::close(c.fd);
        // Read before the erase, after which c no longer refers to this client.
        if (c.welcomed)
            journal_.line("radio", "client gone");
        clients_.erase(clients_.begin() + static_cast<long>(index));
        ++loop_epoch;
        return;
    }
    // The size test comes first so that the length word is only read when it was received. A
    // 16-byte packet must state 4. A bad one is journaled and skipped, and the client stays
    // connected.
    if (r < static_cast<ssize_t>(kHeader) ||
        get_u32(pkt + 8) != static_cast<uint32_t>(r - static_cast<ssize_t>(kHeader))) {
        journal_.line("radio", "bad packet " + hex(std::string(pkt, static_cast<size_t>(r))));
        return;
    }
    uint32_t kind = get_u32(pkt);
    std::string payload(pkt + kHeader, static_cast<size_t>(r) - kHeader);
    if (kind == kKindHello) {
        uint32_t pid = 0;
        if (payload.size() >= 4)
            std::memcpy(&pid, payload.data(), 4);
        // The id word carries the verdict: 1 refused, 0 accepted. A refused client keeps its
        // connection and may say hello again.
        send_packet(c.fd, kKindWelcome, refuse_ ? 1 : 0, nullptr, 0);
        c.welcomed = !refuse_;
        journal_.line("radio",
                      std::string(refuse_ ? "client refused pid=" : "client connected pid=") +
                          std::to_string(pid));
    } else if (kind == kKindOem && c.welcomed) {
        // Malformed requests count too, as decode runs afterwards and only produces journal text.
        ++requests_;
        journal_.line("radio", "oem " + decode(payload));
    }
}

// Bytes 2 and 3 hold the total length, high byte first, including these four header bytes. So 09
// 02 00 06 01 01 is six bytes long and decodes to "usb-status 1".
std::string Radio::decode(const std::string& req) {
    if (req.size() < 4 || ((static_cast<unsigned char>(req[2]) << 8) |
                           static_cast<unsigned char>(req[3])) != static_cast<int>(req.size()))
        return "malformed " + hex(req);
    unsigned main_id = static_cast<unsigned char>(req[0]);
    unsigned sub_id = static_cast<unsigned char>(req[1]);
    std::string payload = req.substr(4);
    // Requires exactly one zero byte, at the end; otherwise the request is shown as unknown in
    // hex.
    if (main_id == 0x17 && sub_id == 0x00 && !payload.empty() && payload.back() == '\0' &&
        payload.find('\0') == payload.size() - 1)
        return "broadcast \"" + escape(payload.substr(0, payload.size() - 1)) + "\"";
    if (main_id == 0x09 && sub_id == 0x02 && payload.size() == 2 && payload[0] == 1 &&
        (payload[1] == 0 || payload[1] == 1))
        return std::string("usb-status ") + (payload[1] ? "1" : "0");
    char head[32];
    std::snprintf(head, sizeof head, "unknown 0x%02x/0x%02x ", main_id, sub_id);
    return head + hex(req);
}

// Packs the integers as 4 bytes each in host order and returns how many welcomed clients the
// packet was sent to. The event is journaled even when that is 0.
int Radio::send_event(uint32_t id, const std::vector<int32_t>& ints) {
    std::string payload(ints.size() * 4, '\0');
    std::memcpy(payload.data(), ints.data(), payload.size());
    int n = 0;
    for (const Client& c : clients_)
        if (c.welcomed && send_packet(c.fd, kKindUnsol, id, payload.data(), payload.size()))
            ++n;
    std::string text = "event " + std::to_string(id) + " [";
    for (size_t i = 0; i < ints.size(); ++i) {
        if (i)
            text += ' ';
        text += std::to_string(ints[i]);
    }
    text += "] to " + std::to_string(n) + " client(s)";
    journal_.line("radio", text);
    return n;
}

} // namespace phonesim
