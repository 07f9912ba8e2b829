// Stand-in for the maker's radio client library: the five entry points over a local socket to
// the phone simulator's radio daemon.
//
// Wire format (one message per SOCK_SEQPACKET packet on "/dev/socket/rild-sim" under the
// sandbox root; integers in host byte order, both ends run on the same machine):
//
//     u32 kind | u32 id | u32 length | length payload bytes
//
//     kind 1 HELLO     client -> radio  id 0, payload: the client's pid as u32
//     kind 2 WELCOME   radio -> client  answer to HELLO, id 0 accepted, any other id refused
//     kind 3 OEM       client -> radio  id 0, payload: the raw OEM request bytes; no answer
//     kind 4 UNSOL     radio -> client  id: the event id, payload: the event's 32-bit ints
//
// A packet larger than kMaxPacket, or one whose length field does not match its size, is
// dropped by either end. Connect_RILD counts as done only after WELCOME with id 0.
//
// Unsolicited events are delivered on one reader thread per connected client, the library's own
// callback context. A handler is called without any library lock held, so it may call the other
// entry points (except CloseClient_RILD on its own handle, which then cannot wait for the reader
// and leaves it to end by itself, and Connect_RILD, which refuses there).
//
// When the radio side ends the connection, the reader closes it, calls the handler registered
// for RIL_CLIENT_EVENT_DISCONNECTED (if any) and ends; requests fail until Connect_RILD binds
// again, which first joins that reader.
#include "vndril_client.h"

#include "platform/clock.h"
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kKindHello = 1;
constexpr uint32_t kKindWelcome = 2;
constexpr uint32_t kKindOem = 3;
constexpr uint32_t kKindUnsol = 4;
constexpr size_t kHeader = 12;
constexpr size_t kMaxPacket = 4096;
constexpr long long kWelcomeTimeoutMs = 2000;

struct Registration {
    uint32_t id;
    RilUnsolicitedHandler handler;
};

struct Client {
    std::mutex lock; // guards fd (close and every send), handlers, reader
    int fd = -1;
    int wake[2] = {-1, -1}; // one byte stops the reader
    std::vector<Registration> handlers;
    std::thread reader;
    std::atomic<bool> closing{false};
    std::atomic<bool> reader_frees{false}; // closed from a handler: the reader frees the client
};

void free_client(Client* c) {
    if (c->fd >= 0)
        ::close(c->fd);
    ::close(c->wake[0]);
    ::close(c->wake[1]);
    delete c;
}

void put_u32(char* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
uint32_t get_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool send_packet(int fd, uint32_t kind, uint32_t id, const void* data, size_t len) {
    if (len > kMaxPacket - kHeader)
        return false;
    char pkt[kMaxPacket];
    put_u32(pkt, kind);
    put_u32(pkt + 4, id);
    put_u32(pkt + 8, static_cast<uint32_t>(len));
    if (len)
        std::memcpy(pkt + kHeader, data, len);
    for (;;) {
        ssize_t w = ::send(fd, pkt, kHeader + len, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        return w == static_cast<ssize_t>(kHeader + len);
    }
}

// Receives one packet; returns its size, 0 at end of connection, -1 on error.
ssize_t recv_packet(int fd, char* buf) {
    for (;;) {
        ssize_t r = ::recv(fd, buf, kMaxPacket, 0);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

bool well_formed(const char* pkt, ssize_t r) {
    return r >= static_cast<ssize_t>(kHeader) &&
           get_u32(pkt + 8) == static_cast<uint32_t>(r - static_cast<ssize_t>(kHeader));
}

void deliver(Client* c, uint32_t id, const char* payload, size_t len) {
    RilUnsolicitedHandler h = nullptr;
    {
        std::lock_guard<std::mutex> g(c->lock);
        for (const Registration& r : c->handlers)
            if (r.id == id)
                h = r.handler;
    }
    if (!h)
        return;
    if (!payload) {
        h(static_cast<HRilClient>(c), nullptr, 0);
        return;
    }
    // Handlers read the payload as ints: give them an aligned copy.
    alignas(8) char aligned[kMaxPacket];
    std::memcpy(aligned, payload, len);
    h(static_cast<HRilClient>(c), aligned, len);
}

// The radio side ended the connection: it is closed (unless the client is being closed, which
// closes it itself) and the owner hears of it.
void lost(Client* c, int fd) {
    if (c->closing.load())
        return;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->fd == fd) {
            ::close(fd);
            c->fd = -1;
        }
    }
    deliver(c, RIL_CLIENT_EVENT_DISCONNECTED, nullptr, 0);
}

void reader_loop(Client* c, int fd, int wake) {
    char pkt[kMaxPacket];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (p[1].revents & POLLIN) || c->closing.load())
            return;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t r = recv_packet(fd, pkt);
        if (r <= 0) {
            lost(c, fd);
            return;
        }
        if (!well_formed(pkt, r) || get_u32(pkt) != kKindUnsol)
            continue;
        deliver(c, get_u32(pkt + 4), pkt + kHeader, static_cast<size_t>(r) - kHeader);
    }
}

void reader_main(Client* c, int fd, int wake) {
    reader_loop(c, fd, wake);
    if (c->reader_frees.load())
        free_client(c);
}

int connect_socket() {
    std::string path = pm_path("/dev/socket/rild-sim");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// HELLO, then wait (bounded) for WELCOME. 0 accepted, 2 refused, 3 no answer.
int handshake(int fd) {
    uint32_t pid = static_cast<uint32_t>(::getpid());
    if (!send_packet(fd, kKindHello, 0, &pid, sizeof pid))
        return 3;
    char pkt[kMaxPacket];
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(pm_scaled_ms(kWelcomeTimeoutMs)));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 3;
    ssize_t r = recv_packet(fd, pkt);
    if (!well_formed(pkt, r) || get_u32(pkt) != kKindWelcome)
        return 3;
    return get_u32(pkt + 4) == 0 ? 0 : 2;
}

} // namespace

extern "C" {

HRilClient OpenClient_RILD(void) {
    if (!pm_sandbox_root_ok())
        return nullptr;
    Client* c = new (std::nothrow) Client;
    if (!c)
        return nullptr;
    if (::pipe2(c->wake, O_CLOEXEC) != 0) {
        delete c;
        return nullptr;
    }
    return static_cast<HRilClient>(c);
}

int RegisterUnsolicitedHandler(HRilClient client, uint32_t id, RilUnsolicitedHandler handler) {
    if (!client)
        return -1;
    Client* c = static_cast<Client*>(client);
    std::lock_guard<std::mutex> g(c->lock);
    auto& hs = c->handlers;
    hs.erase(
        std::remove_if(hs.begin(), hs.end(), [id](const Registration& r) { return r.id == id; }),
        hs.end());
    if (handler)
        hs.push_back({id, handler});
    return 0;
}

// 0 connected; 1 the radio socket is not there or refuses connections; 2 the radio refused
// this client; 3 the radio did not answer; 4 no reader thread; 5 called from this client's own
// reader (a handler); -1 bad handle.
int Connect_RILD(HRilClient client) {
    if (!client)
        return -1;
    Client* c = static_cast<Client*>(client);
    {
        // The reader of a lost connection has ended or is ending (it may still be in the lost
        // handler, which may take the lock): joined outside the lock.
        std::thread old;
        {
            std::lock_guard<std::mutex> g(c->lock);
            if (c->fd >= 0)
                return 0;
            if (c->reader.joinable()) {
                if (c->reader.get_id() == std::this_thread::get_id())
                    return 5;
                old = std::move(c->reader);
            }
        }
        if (old.joinable())
            old.join();
    }
    std::lock_guard<std::mutex> g(c->lock);
    if (c->fd >= 0)
        return 0; // another caller bound it meanwhile
    if (c->reader.joinable())
        return 3; // and lost it again: try once more
    int fd = connect_socket();
    if (fd < 0)
        return 1;
    int hs = handshake(fd);
    if (hs != 0) {
        ::close(fd);
        return hs;
    }
    try {
        c->reader = std::thread(reader_main, c, fd, c->wake[0]);
    } catch (...) {
        ::close(fd);
        return 4;
    }
    c->fd = fd;
    return 0;
}

// 0 when the request went to the radio side; -1 bad arguments or not connected; -2 send failed.
int InvokeOemRequestHookRaw(HRilClient client, char* data, size_t len) {
    if (!client || (!data && len))
        return -1;
    Client* c = static_cast<Client*>(client);
    std::lock_guard<std::mutex> g(c->lock);
    if (c->fd < 0)
        return -1;
    return send_packet(c->fd, kKindOem, 0, data, len) ? 0 : -2;
}

int CloseClient_RILD(HRilClient client) {
    if (!client)
        return -1;
    Client* c = static_cast<Client*>(client);
    c->closing.store(true);
    char one = 1;
    ssize_t ignored = ::write(c->wake[1], &one, 1);
    (void)ignored;
    std::thread reader;
    {
        std::lock_guard<std::mutex> g(c->lock);
        reader = std::move(c->reader);
    }
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id()) {
            // Called from a handler: the reader is this very thread. It frees the client once
            // the handler has returned.
            c->reader_frees.store(true);
            reader.detach();
            return 0;
        }
        reader.join();
    }
    free_client(c);
    return 0;
}

} // extern "C"
