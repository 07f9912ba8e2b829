// Fuzz target: what the radio side sends the daemon. The radio client library (its packet
// parsing on its reader thread) is connected to this file's radio side over the sandbox's radio
// socket, and the daemon's three event handlers are registered as the daemon registers them.
//
// Input: one byte that sets the call state the events meet, then records of a tag byte, a 16-bit
// little-endian length and that many bytes (a short last record takes what is left). Tag bit
// 0x80: the bytes are sent as one whole packet, header and all. Otherwise they are the payload of
// a well-formed event packet whose id is picked by the tag's two low bits: the call state, the
// modem lines, the packet-service state, or an id nobody registered.
// After the records, one event of an id of this file's own marks the end; the input is done when
// the reader has delivered it (in order, after every packet before it).
#include "fuzz_sandbox.h"

#include "router/ril.h"
#include "router/state.h"
#include "vndril_client.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kKindWelcome = 2;
constexpr uint32_t kKindUnsol = 4;
constexpr size_t kHeader = 12;
constexpr size_t kMaxPacket = 4096;
constexpr uint32_t kMarkId = 0x7a11e0d5;
constexpr uint32_t kOtherId = 11000;

int g_radio = -1;              // this file's end of the client's connection
int g_mark_pipe[2] = {-1, -1}; // the mark's handler wakes the waiting input
std::atomic<uint64_t> g_mark_seen{0};
uint64_t g_mark = 0;

void put_u32(char* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void send_all(const char* pkt, size_t len) {
    for (;;) {
        ssize_t w = ::send(g_radio, pkt, len, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p{g_radio, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        if (w < 0 && len > 0) {
            std::perror("radio fuzz: send");
            std::abort();
        }
        return;
    }
}

void send_event(uint32_t id, const void* payload, size_t len) {
    char pkt[kMaxPacket];
    if (len > kMaxPacket - kHeader)
        len = kMaxPacket - kHeader;
    put_u32(pkt, kKindUnsol);
    put_u32(pkt + 4, id);
    put_u32(pkt + 8, static_cast<uint32_t>(len));
    std::memcpy(pkt + kHeader, payload, len);
    send_all(pkt, kHeader + len);
}

int mark_handler(HRilClient, const void* data, size_t len) {
    uint64_t v = 0;
    if (len == sizeof v)
        std::memcpy(&v, data, sizeof v);
    g_mark_seen.store(v);
    char one = 1;
    ssize_t ignored = ::write(g_mark_pipe[1], &one, 1);
    (void)ignored;
    return 1;
}

// Reads and drops what the client sent (the daemon's broadcasts) until the mark came back.
// A reader that never delivers it is a hang: the input fails.
void wait_for_mark() {
    char buf[kMaxPacket];
    for (int round = 0; round < 10000; ++round) {
        if (g_mark_seen.load() == g_mark)
            return;
        pollfd p[2] = {{g_radio, POLLIN, 0}, {g_mark_pipe[0], POLLIN, 0}};
        if (::poll(p, 2, 1) <= 0)
            continue;
        if (p[0].revents & POLLIN)
            while (::recv(g_radio, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        if (p[1].revents & POLLIN)
            while (::read(g_mark_pipe[0], buf, sizeof buf) > 0) {
            }
    }
    std::fprintf(stderr, "radio fuzz: the reader never delivered the end mark\n");
    std::abort();
}

// The radio side of the connection: accepts the client and welcomes it.
void serve_hello(int server) {
    g_radio = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (g_radio < 0)
        return;
    char buf[kMaxPacket];
    ::recv(g_radio, buf, sizeof buf, 0);
    char welcome[kHeader];
    put_u32(welcome, kKindWelcome);
    put_u32(welcome + 4, 0);
    put_u32(welcome + 8, 0);
    ::send(g_radio, welcome, sizeof welcome, MSG_NOSIGNAL);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Real time: the library's wait for the welcome is short already.
    pmfuzz::make_sandbox("1");
    if (::pipe2(g_mark_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("radio fuzz: pipe");
        std::exit(1);
    }
    pmfuzz::capture_usb();
    std::string path = pmfuzz::root() + "/dev/socket/rild-sim";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int server = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server, 1) != 0) {
        std::perror("radio fuzz: radio socket");
        std::exit(1);
    }
    std::thread radio(serve_hello, server);
    int bound = pm_smd_ril_init();
    radio.join();
    ::close(server);
    if (!bound || g_radio < 0 ||
        RegisterUnsolicitedHandler(ril_client, kMarkId, mark_handler) != 0) {
        std::fprintf(stderr, "radio fuzz: the radio client did not bind\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t config = data[0];
    dun_connected = (config & 1) != 0;
    modem_suspended = (config & 2) != 0;
    dun_path = (config & 4) ? DATA_PATH_SMD : DATA_PATH_DEFAULT;
    const int paths[] = {DATA_PATH_DEFAULT, DATA_PATH_SMD, DATA_PATH_PC_SYNC, DATA_PATH_BLOCKED};
    data_path = paths[(config >> 3) & 3];
    const uint32_t ids[] = {RIL_EVENT_DUN_CALL_STATE, RIL_EVENT_MODEM_LINE, RIL_EVENT_PS_STATUS,
                            kOtherId};
    size_t at = 1;
    while (at + 1 <= size) {
        uint8_t tag = data[at++];
        size_t len = size - at;
        if (len >= 2) {
            size_t want = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
            at += 2;
            len -= 2;
            if (want < len)
                len = want;
        }
        if (len > kMaxPacket + 16)
            len = kMaxPacket + 16;
        // An empty packet reads as the end of the connection at the other end (a property of
        // the socket type, not of the parsing): never sent.
        if ((tag & 0x80) && len > 0)
            send_all(reinterpret_cast<const char*>(data + at), len);
        else if (!(tag & 0x80))
            send_event(ids[tag & 3], data + at, len);
        at += len;
    }
    ++g_mark;
    send_event(kMarkId, &g_mark, sizeof g_mark);
    wait_for_mark();
    pmfuzz::take_usb();
    // Whatever the events were, the state words hold values the router knows.
    int path = data_path;
    if (path < DATA_PATH_DEFAULT || path > DATA_PATH_BLOCKED)
        std::abort();
    return 0;
}
