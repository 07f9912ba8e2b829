// Tests of the radio client library stand-in against a radio side made of a real socket.
#include "vndril_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the library's C entry points against a Unix socket that the test itself listens on, so both
// ends live in one process. The fixture's connect() starts the radio side's handshake thread, then
// opens, registers and connects the client. Events go from send_packet through the library's
// reader thread into the handlers, which append to Seen through g_seen, and the test waits on
// Seen's condition variable. Requests go the other way and are read with recv_packet. This limit
// of 10 seconds bounds the polls and the condition variable wait, so a lost packet fails a test
// instead of hanging it.
constexpr int kWaitMs = 10000;

// A sandbox root with the radio socket directory; the library finds it through PORTMUXD_ROOT.
class RadioSide {
public:
    RadioSide() {
        // mkdtemp rewrites the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/vndril-test.XXXXXX";
        root_ = ::mkdtemp(templ);
        ::mkdir((root_ + "/dev").c_str(), 0755);
        ::mkdir((root_ + "/dev/socket").c_str(), 0755);
        ::setenv("PORTMUXD_ROOT", root_.c_str(), 1);
    }
    // Closing the listener leaves its socket file behind, and rmdir refuses a directory that is
    // not empty, so the file goes first and then the directories from the innermost outwards.
    ~RadioSide() {
        if (conn_ >= 0)
            ::close(conn_);
        if (listen_ >= 0)
            ::close(listen_);
        ::unlink(path().c_str());
        ::rmdir((root_ + "/dev/socket").c_str());
        ::rmdir((root_ + "/dev").c_str());
        ::rmdir(root_.c_str());
    }
    std::string path() const { return root_ + "/dev/socket/rild-sim"; }

    void listen() {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path().c_str());
        // SOCK_SEQPACKET keeps message boundaries: one send is one recv, so neither side has to
        // reassemble packets.
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listen_, 4), 0);
    }

    // Serves one client's handshake on a thread: answers HELLO with WELCOME `answer`. The
    // thread joins when it goes out of scope, so an assertion that fails before the test's own
    // join ends the test instead of terminating the program; its waits are bounded.
    std::jthread serve_handshake(uint32_t answer) {
        return std::jthread([this, answer] {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) != 1)
                return;
            // conn_ is written on the handshake thread. A test must join that thread before it
            // uses the connection from its own.
            conn_ = ::accept(listen_, nullptr, nullptr);
            std::string hello = recv_packet();
            // The expected HELLO is the 12-byte header plus 4 bytes of body. The answer travels in
            // the id field of the WELCOME, where 0 accepts and 1 refuses.
            if (hello.size() == 16 && kind(hello) == 1)
                send_packet(2, answer, "");
        });
    }

    // A packet is three 32-bit words in host byte order (kind, id, payload length) followed by the
    // payload. ints({4, 1}) as payload makes 12 + 8 = 20 bytes.
    void send_packet(uint32_t kind, uint32_t id, const std::string& payload) {
        std::string pkt(12, '\0');
        uint32_t len = static_cast<uint32_t>(payload.size());
        std::memcpy(&pkt[0], &kind, 4);
        std::memcpy(&pkt[4], &id, 4);
        std::memcpy(&pkt[8], &len, 4);
        pkt += payload;
        ASSERT_EQ(::send(conn_, pkt.data(), pkt.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(pkt.size()));
    }

    // A timeout, a closed peer and an error all come back as an empty string, so callers check the
    // size before they look at the kind.
    std::string recv_packet() {
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1)
            return "";
        char buf[8192];
        ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
        return r > 0 ? std::string(buf, static_cast<size_t>(r)) : "";
    }
    static uint32_t kind(const std::string& pkt) {
        uint32_t k;
        std::memcpy(&k, pkt.data(), 4);
        return k;
    }
    void hang_up() {
        ::close(conn_);
        // Keeps the destructor from closing the same descriptor number a second time.
        conn_ = -1;
    }

private:
    std::string root_;
    int listen_ = -1;
    int conn_ = -1;
};

std::string ints(std::initializer_list<int32_t> v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(&s[0], std::data(v), s.size());
    return s;
}

// What the handlers saw.
struct Seen {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::string>> events;
    std::thread::id thread;

    // Runs on the thread that called the handler. `thread` is overwritten by every event and so
    // names the thread of the latest one.
    void add(uint32_t id, const void* data, size_t len) {
        std::lock_guard<std::mutex> g(lock);
        events.emplace_back(id, std::string(static_cast<const char*>(data), len));
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    // The predicate is tested under the lock before sleeping, so events that arrived before the
    // call count too. More than `n` events also satisfy it; tests that need an exact number check
    // it afterwards.
    bool wait_for_count(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::milliseconds(kWaitMs),
                           [&] { return events.size() >= n; });
    }
};
// The handler signature carries no user pointer, so the handlers find the running test's Seen
// here.
Seen* g_seen = nullptr;
int on_dun(HRilClient, const void* d, size_t n) {
    return g_seen->add(11004, d, n), 1;
}
int on_line(HRilClient, const void* d, size_t n) {
    return g_seen->add(11011, d, n), 1;
}
int on_ps(HRilClient, const void* d, size_t n) {
    return g_seen->add(11012, d, n), 1;
}

class VndrilClient : public ::testing::Test {
protected:
    void SetUp() override { g_seen = &seen; }
    void TearDown() override {
        // The client is closed before g_seen is cleared, because its reader thread may still call
        // a handler until then. The handle is null when a handler has already closed it.
        if (client) {
            EXPECT_EQ(CloseClient_RILD(client), 0);
        }
        g_seen = nullptr;
    }
    // Opens, registers the three handlers and connects to a radio side that accepts.
    void connect() {
        radio.listen();
        // The socket must be listening and the answering thread running before Connect_RILD, which
        // gets its result from the WELCOME.
        std::jthread t = radio.serve_handshake(0);
        client = OpenClient_RILD();
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(RegisterUnsolicitedHandler(client, 11004, on_dun), 0);
        ASSERT_EQ(RegisterUnsolicitedHandler(client, 11011, on_line), 0);
        ASSERT_EQ(RegisterUnsolicitedHandler(client, 11012, on_ps), 0);
        EXPECT_EQ(Connect_RILD(client), 0);
        t.join();
    }
    RadioSide radio;
    Seen seen;
    HRilClient client = nullptr;
};

TEST_F(VndrilClient, ConnectFailsWhileTheRadioSocketIsMissing) {
    client = OpenClient_RILD();
    ASSERT_NE(client, nullptr);
    EXPECT_NE(Connect_RILD(client), 0);
    EXPECT_NE(Connect_RILD(client), 0); // and again: the daemon retries
    char req[] = {0x09, 0x02, 0x00, 0x06, 0x01, 0x01};
    EXPECT_NE(InvokeOemRequestHookRaw(client, req, sizeof req), 0);
}

TEST_F(VndrilClient, RefusedByTheRadio) {
    radio.listen();
    std::jthread t = radio.serve_handshake(1);
    client = OpenClient_RILD();
    ASSERT_NE(client, nullptr);
    EXPECT_NE(Connect_RILD(client), 0);
    t.join();
}

TEST_F(VndrilClient, EventsReachTheirHandlersOnTheLibrarysThread) {
    ASSERT_NO_FATAL_FAILURE(connect());
    struct Row {
        uint32_t id;
        std::string payload;
    };
    const Row rows[] = {
        {11004, ints({1})}, {11011, ints({4, 1})}, {11012, ints({0})},
        {11004, ints({0})}, {11011, ints({6, 2})}, {11012, ints({1})},
    };
    radio.send_packet(4, 4242, ints({7})); // no handler for it: dropped
    for (const Row& r : rows)
        radio.send_packet(4, r.id, r.payload);
    ASSERT_TRUE(seen.wait_for_count(std::size(rows)));
    std::lock_guard<std::mutex> g(seen.lock);
    ASSERT_EQ(seen.events.size(), std::size(rows));
    // Comparing by index also checks that order holds across different ids. Had event 4242 been
    // delivered, it would sit at index 0 and shift the rows.
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(seen.events[i].first, rows[i].id) << i;
        EXPECT_EQ(seen.events[i].second, rows[i].payload) << i;
    }
    EXPECT_NE(seen.thread, std::this_thread::get_id());
}

TEST_F(VndrilClient, NullHandlerRemovesTheRegistration) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(RegisterUnsolicitedHandler(client, 11004, nullptr), 0);
    // The removed event is sent first and 11012 acts as a marker: once it has arrived, a wrongly
    // delivered 11004 would already be at index 0.
    radio.send_packet(4, 11004, ints({1}));
    radio.send_packet(4, 11012, ints({0}));
    ASSERT_TRUE(seen.wait_for_count(1));
    std::lock_guard<std::mutex> g(seen.lock);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].first, 11012u);
}

TEST_F(VndrilClient, OemRequestsArriveWholeFromManyThreads) {
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string text = "broadcast -a android.net.action.DUN_CONNECTED";
    // The explicit length 3 keeps the zero bytes. The fourth byte is the length of the whole
    // request: 4 header bytes, 45 of text and the final zero make 50, just as the 6-byte request
    // below carries 0x06.
    const std::string broadcast =
        std::string("\x17\x00\x00", 3) + static_cast<char>(text.size() + 5) + text + '\0';
    const std::string usb("\x09\x02\x00\x06\x01\x01", 6);
    constexpr int kPerThread = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (const std::string* req : {&broadcast, &usb})
        senders.emplace_back([&, req] {
            std::string copy = *req;
            for (int i = 0; i < kPerThread; ++i)
                if (InvokeOemRequestHookRaw(client, copy.data(), copy.size()) != 0)
                    ++failures;
        });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    int got_broadcast = 0, got_usb = 0;
    // The two threads' packets may interleave in any order, so they are only counted. A torn or
    // mixed packet would match neither body and leave a count short.
    for (int i = 0; i < 2 * kPerThread; ++i) {
        std::string pkt = radio.recv_packet();
        ASSERT_GE(pkt.size(), 12u);
        EXPECT_EQ(RadioSide::kind(pkt), 3u);
        std::string body = pkt.substr(12);
        got_broadcast += body == broadcast;
        got_usb += body == usb;
    }
    EXPECT_EQ(got_broadcast, kPerThread);
    EXPECT_EQ(got_usb, kPerThread);
}

TEST_F(VndrilClient, RequestsFailOnceTheRadioHasGone) {
    ASSERT_NO_FATAL_FAILURE(connect());
    radio.hang_up();
    char req[] = {0x09, 0x02, 0x00, 0x06, 0x01, 0x00};
    // The first send after the hang-up may still be taken by the kernel; later ones fail.
    bool failed = false;
    // At most 100 tries 5 ms apart, so about half a second for the failure to show.
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = InvokeOemRequestHookRaw(client, req, sizeof req) != 0;
        if (!failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(failed);
}

HRilClient g_close_me = nullptr;
int close_from_handler(HRilClient c, const void*, size_t) {
    EXPECT_EQ(c, g_close_me);
    EXPECT_EQ(CloseClient_RILD(c), 0);
    // Recorded after the close, so the count reaching 1 tells the test that CloseClient_RILD
    // returned on the library's own thread.
    g_seen->add(11004, "", 0);
    return 1;
}

TEST_F(VndrilClient, CloseFromInsideAHandler) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(RegisterUnsolicitedHandler(client, 11004, close_from_handler), 0);
    g_close_me = client;
    client = nullptr; // closed by the handler
    radio.send_packet(4, 11004, ints({1}));
    EXPECT_TRUE(seen.wait_for_count(1));
}

TEST(VndrilClientArguments, NullHandleIsRefused) {
    char req[] = {0x09, 0x02, 0x00, 0x06, 0x01, 0x01};
    EXPECT_NE(RegisterUnsolicitedHandler(nullptr, 11004, on_dun), 0);
    EXPECT_NE(Connect_RILD(nullptr), 0);
    EXPECT_NE(InvokeOemRequestHookRaw(nullptr, req, sizeof req), 0);
    EXPECT_NE(CloseClient_RILD(nullptr), 0);
}

} // namespace
