// Tests of the PC-sync channel with a real child process as the peer.
#include "platform/peer_scope.h"
#include "router/pcsync.h"
#include "router/router_test_support.h"
#include "router/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using pmtest::FakeRadio;
using pmtest::read_some;

// Descriptors of a peer process, fixed across its exec.
constexpr int kPeerCommands = 100; // bytes the peer sends on its connection
constexpr int kPeerReceived = 101; // bytes the peer received
constexpr int kPeerEvents = 102;   // 'R' ready, 'C' connected, 'E' connection ended, '1'/'2'

void peer_on_signal(int sig) {
    char c = sig == SIGUSR1 ? '1' : '2';
    ssize_t ignored = write(kPeerEvents, &c, 1);
    (void)ignored;
}

// A peer process: a fresh exec of this test program (see main), so that it is a plain
// single-threaded process whatever the parent runs.
struct Peer {
    pid_t pid = -1;
    int to_peer = -1;
    int from_peer = -1;
    int events = -1;

    // `own_group`: the peer leaves the test's process group, as a peer of another phone would.
    void start(const std::string& name, const std::string& socket_path, bool connect_now,
               bool own_group = false) {
        int a[2], b[2], c[2];
        ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(c, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (own_group && setpgid(0, 0) != 0)
                _exit(2);
            if (dup2(a[0], kPeerCommands) < 0 || dup2(b[1], kPeerReceived) < 0 ||
                dup2(c[1], kPeerEvents) < 0)
                _exit(2);
            const char* argv[] = {"pm_router_tests",   "--pcsync-peer",         name.c_str(),
                                  socket_path.c_str(), connect_now ? "1" : "0", nullptr};
#ifdef PM_TEST_EMULATOR
            // A cross build run under qemu-user: the kernel cannot start this program itself,
            // so the emulator starts it again (the peer names itself, as without it).
            char self[4096];
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            if (n <= 0)
                _exit(2);
            self[n] = '\0';
            const char* emulated[] = {PM_TEST_EMULATOR, self,    argv[1], argv[2],
                                      argv[3],          argv[4], nullptr};
            execvp(PM_TEST_EMULATOR, const_cast<char**>(emulated));
#else
            execv("/proc/self/exe", const_cast<char**>(argv));
#endif
            _exit(2);
        }
        close(a[0]);
        close(b[1]);
        close(c[1]);
        to_peer = a[1];
        from_peer = b[0];
        events = c[0];
        ASSERT_EQ(read_some(events, 1, 10000), "R");
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        for (int* fd : {&to_peer, &from_peer, &events}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }
};

} // namespace

// The peer's body: named argv[2], it connects to argv[3] when argv[4] is "1", relays its
// command pipe to the connection and the connection to its received pipe, and reports events.
// It ends on its own after 20 s at most.
int pmtest::pcsync_peer_main(int argc, char** argv) {
    if (argc < 5)
        return 2;
    prctl(PR_SET_NAME, argv[2], 0, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = peer_on_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    alarm(20);
    auto event = [](char e) { return write(kPeerEvents, &e, 1) == 1; };
    if (!event('R'))
        return 2;
    if (std::strcmp(argv[4], "1") != 0) {
        for (;;)
            poll(nullptr, 0, 10);
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[3], sizeof addr.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 3;
    event('C');
    pollfd fds[2] = {{s, POLLIN, 0}, {kPeerCommands, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 4;
        }
        if (fds[0].revents) {
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) {
                event('E');
                close(s);
                for (;;)
                    poll(nullptr, 0, 10); // until killed; signals are reported meanwhile
            }
            if (write(kPeerReceived, buf, static_cast<size_t>(n)) != n)
                return 5;
        }
        if (fds[1].revents) {
            ssize_t n = read(kPeerCommands, buf, sizeof buf);
            if (n <= 0)
                return 0;
            if (send(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                return 6;
        }
    }
}

namespace {

class PcSyncTest : public pmtest::RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        // Our own peer name, so that no peer of another test run is ever signalled.
        name_ = "pzx" + std::to_string(getpid());
        pm_pcsync_set_peer_name_for_test(name_.c_str());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        usb_fd = sv[0];
        pc_ = sv[1];
        usb_link_state = 2;
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        peer_.stop();
        other_.stop();
        if (monitor_started_) {
            shutdown(pcsync_server_sock, SHUT_RDWR); // accept fails: the monitor ends
            pthread_join(pcsync_thread, nullptr);
        }
        if (pcsync_client_sock != -1)
            close(pcsync_client_sock.exchange(-1));
        if (pcsync_server_sock != -1)
            close(pcsync_server_sock.exchange(-1));
        close(usb_fd.exchange(-1));
        close(pc_);
        pm_pcsync_set_peer_name_for_test(nullptr);
        RouterTest::TearDown();
    }
    void start_monitor() {
        ASSERT_EQ(pm_pcsync_init(), 1);
        ASSERT_EQ(pm_pcsync_launch(), 0);
        monitor_started_ = true;
    }
    std::string socket_path() const { return (root_ / "data/.pcsync_stream").string(); }

    std::string name_;
    int pc_ = -1;
    bool monitor_started_ = false;
    Peer peer_, other_;
};

TEST_F(PcSyncTest, OnlyThePeerProcessMayConnect) {
    start_monitor();
    data_path = DATA_PATH_PC_SYNC;
    other_.start("intruder", socket_path(), true);
    EXPECT_EQ(read_some(other_.events, 2, 5000), "CE"); // connected, then closed at once
    EXPECT_EQ(pcsync_client_sock.load(), -1);
    EXPECT_NE(log().find("is not " + name_ + ", refused\n"), std::string::npos);
    EXPECT_EQ(data_path.load(), DATA_PATH_PC_SYNC);
    // The accept loop goes on: the real peer is accepted.
    peer_.start(name_, socket_path(), true);
    EXPECT_EQ(read_some(peer_.events, 1, 5000), "C");
    EXPECT_TRUE(wait_for([] { return pcsync_client_sock != -1; }));
}

TEST_F(PcSyncTest, PeerTooEarlyIsClosedAtOnce) {
    start_monitor();
    data_path = DATA_PATH_DEFAULT;
    peer_.start(name_, socket_path(), true);
    EXPECT_EQ(read_some(peer_.events, 2, 5000), "CE");
    EXPECT_TRUE(wait_for([this] {
        return log().find("connection established when zynexstar is not recieved !\n") !=
               std::string::npos;
    }));
    EXPECT_EQ(pcsync_client_sock.load(), -1);
}

TEST_F(PcSyncTest, RelayBothWaysAndPeerEndsTheExchange) {
    start_monitor();
    data_path = DATA_PATH_PC_SYNC;
    peer_.start(name_, socket_path(), true);
    ASSERT_EQ(read_some(peer_.events, 1, 5000), "C");
    ASSERT_TRUE(wait_for([] { return pcsync_client_sock != -1; }));

    ASSERT_EQ(write(peer_.to_peer, "hello", 5), 5);
    EXPECT_EQ(read_some(pc_, 5), "hello");
    EXPECT_EQ(pm_pcsync_send("from pc", 7), 1);
    EXPECT_EQ(read_some(peer_.from_peer, 7), "from pc");

    // The control bytes together with others do not end the connection.
    ASSERT_EQ(write(peer_.to_peer, "\xA0\x00\x03xyz", 6), 6);
    EXPECT_EQ(read_some(pc_, 6), std::string("\xA0\x00\x03xyz", 6));
    EXPECT_NE(pcsync_client_sock.load(), -1);

    ASSERT_EQ(write(peer_.to_peer, "\xA0\x00\x03", 3), 3);
    EXPECT_EQ(read_some(pc_, 3), std::string("\xA0\x00\x03", 3));
    // Closed, and told it is over (the peer may see the signal before the end of its stream).
    std::string events = read_some(peer_.events, 2, 5000);
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, "2E");
    EXPECT_TRUE(wait_for([] { return pcsync_client_sock == -1; }));
    EXPECT_EQ(data_path.load(), DATA_PATH_DEFAULT);
    EXPECT_TRUE(wait_for([] { return FakeRadio::requests().size() == 2; }));
    auto req = FakeRadio::requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0],
              pmtest::broadcast_request("broadcast -a com.intent.action.TORU_WSSERVICE_STOP"));
    EXPECT_EQ(req[1], pmtest::broadcast_request("broadcast -a com.intent.action.TORU_APP_STOP"));
}

// The PC learns of the end from the peer's answer; by then the exchange has ended whole, so
// nothing of the end can undo what the PC does next: a start at once keeps its path (and its
// peer connection is accepted).
TEST_F(PcSyncTest, ExchangeHasEndedWhenThePcGetsThePeersAnswer) {
    start_monitor();
    data_path = DATA_PATH_PC_SYNC;
    peer_.start(name_, socket_path(), true);
    ASSERT_EQ(read_some(peer_.events, 1, 5000), "C");
    ASSERT_TRUE(wait_for([] { return pcsync_client_sock != -1; }));
    ASSERT_EQ(write(peer_.to_peer, "\xA0\x00\x03", 3), 3);
    ASSERT_EQ(read_some(pc_, 3), std::string("\xA0\x00\x03", 3));
    EXPECT_EQ(pcsync_client_sock.load(), -1);
    EXPECT_EQ(data_path.load(), DATA_PATH_DEFAULT);
    EXPECT_EQ(FakeRadio::requests().size(), 2u); // the stop broadcasts went out
    EXPECT_NE(log().find("PID is " + std::to_string(peer_.pid) + " \n"), std::string::npos);
    // The next exchange at once: the path the monitor chose for the start stays.
    data_path = DATA_PATH_PC_SYNC;
    EXPECT_EQ(pm_pcsync_send("AT+SYNCML=ZYNEXSTART\r", 21), 1);
    std::string events = read_some(peer_.events, 3, 5000);
    EXPECT_NE(events.find('1'), std::string::npos) << events;
    EXPECT_EQ(data_path.load(), DATA_PATH_PC_SYNC);
}

// A PC chunk on the PC-sync path that no peer takes and that is no start is dropped, and the
// monitor is told to answer it (so that the PC is not left waiting for a reply).
TEST_F(PcSyncTest, ChunkThatNoPeerTakesIsRefused) {
    struct Case {
        const char* name;
        bool peer_connected;
        std::string chunk;
        int result; // -1: refused
        int path_after;
        const char* logged;
    };
    const Case cases[] = {
        {"a command after a start", false, "AT+GMM\r", -1, DATA_PATH_DEFAULT, "unexpect command\n"},
        {"another start, no peer process", false, "AT+SYNCML=ZYNEXSTART\r", 0, DATA_PATH_PC_SYNC,
         "PID is minus 1 \n"},
        {"data for a connected peer", true,
         std::string("\x80\x00\x07"
                     "abcd",
                     7),
         1, DATA_PATH_PC_SYNC, "Sending data to pc-sync socket\n"},
    };
    start_monitor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data_path = DATA_PATH_PC_SYNC;
        if (c.peer_connected && peer_.pid < 0) {
            peer_.start(name_, socket_path(), true);
            ASSERT_EQ(read_some(peer_.events, 1, 5000), "C");
            ASSERT_TRUE(wait_for([] { return pcsync_client_sock != -1; }));
        }
        mark_log();
        EXPECT_EQ(pm_pcsync_send_chunk(c.chunk.data(), static_cast<int>(c.chunk.size())), c.result);
        EXPECT_EQ(data_path.load(), c.path_after);
        EXPECT_NE(log().find(c.logged), std::string::npos);
        if (c.peer_connected) {
            EXPECT_EQ(read_some(peer_.from_peer, c.chunk.size()), c.chunk);
        }
    }
}

TEST_F(PcSyncTest, UsbSideResetSendsTheDisconnectPacket) {
    start_monitor();
    data_path = DATA_PATH_PC_SYNC;
    peer_.start(name_, socket_path(), true);
    ASSERT_EQ(read_some(peer_.events, 1, 5000), "C");
    ASSERT_TRUE(wait_for([] { return pcsync_client_sock != -1; }));
    pm_pcsync_path_reset();
    EXPECT_EQ(read_some(peer_.from_peer, 3), std::string("\x81\x00\x03", 3));
    EXPECT_EQ(data_path.load(), DATA_PATH_NOT_DEFINE);
    // Any other path: nothing happens.
    pm_pcsync_path_reset();
    EXPECT_EQ(read_some(peer_.from_peer, 1, 50), "");
}

TEST_F(PcSyncTest, PeerClosingEndsTheConnection) {
    start_monitor();
    data_path = DATA_PATH_PC_SYNC;
    peer_.start(name_, socket_path(), true);
    ASSERT_EQ(read_some(peer_.events, 1, 5000), "C");
    ASSERT_TRUE(wait_for([] { return pcsync_client_sock != -1; }));
    close(peer_.to_peer); // the peer ends and its connection closes with it
    peer_.to_peer = -1;
    EXPECT_TRUE(wait_for([] { return pcsync_client_sock == -1; }));
    EXPECT_EQ(data_path.load(), DATA_PATH_DEFAULT);
    EXPECT_NE(log().find("Connection with pc-sync closed\n"), std::string::npos);
}

TEST_F(PcSyncTest, PeerDataWhileUsbClosedIsDropped) {
    start_monitor();
    data_path = DATA_PATH_PC_SYNC;
    usb_link_state = 0;
    peer_.start(name_, socket_path(), true);
    ASSERT_EQ(read_some(peer_.events, 1, 5000), "C");
    ASSERT_TRUE(wait_for([] { return pcsync_client_sock != -1; }));
    ASSERT_EQ(write(peer_.to_peer, "lost", 4), 4);
    EXPECT_TRUE(wait_for([this] { return log().find("message:lost") != std::string::npos; }));
    EXPECT_EQ(read_some(pc_, 1, 50), "");
}

TEST_F(PcSyncTest, StartKeywordSignalsThePeer) {
    EXPECT_EQ(pm_pcsync_send("AT+SYNCML=ZYNEXSTART\r", 21), 0); // no peer process
    EXPECT_NE(log().find("PID is minus 1 \n"), std::string::npos);
    data_path = DATA_PATH_PC_SYNC;
    EXPECT_EQ(pm_pcsync_send("ATZ\r", 4), 1); // not a start: dropped, path back to default
    EXPECT_NE(log().find("unexpect command\n"), std::string::npos);
    EXPECT_EQ(data_path.load(), DATA_PATH_DEFAULT);

    peer_.start(name_, socket_path(), false);
    EXPECT_EQ(pm_pcsync_send("at+syncml=zynexstart\r", 21), 1);
    EXPECT_EQ(read_some(peer_.events, 1, 5000), "1");
    EXPECT_EQ(pm_pcsync_notify_stop(), 0);
    EXPECT_EQ(read_some(peer_.events, 1, 5000), "2");
    EXPECT_EQ(pm_find_pid_by_name(name_.c_str()), peer_.pid);
    EXPECT_EQ(pm_pcsync_send(nullptr, 3), 0);
    EXPECT_EQ(pm_pcsync_send("x", 0), 0);
}

TEST_F(PcSyncTest, OnlyAPeerOfThisPhoneIsSignalled) {
    other_.start(name_, socket_path(), false, true); // same name, another process group
    EXPECT_EQ(pm_read_proc_pgrp(other_.pid), other_.pid);
    EXPECT_EQ(pm_find_pid_by_name(name_.c_str()), -1);
    EXPECT_EQ(pm_pcsync_send("AT+SYNCML=ZYNEXSTART\r", 21), 0);
    EXPECT_NE(log().find("PID is minus 1 \n"), std::string::npos);
    EXPECT_EQ(read_some(other_.events, 1, 300), ""); // never signalled
    peer_.start(name_, socket_path(), false);
    EXPECT_EQ(pm_read_proc_pgrp(peer_.pid), getpgrp());
    EXPECT_EQ(pm_find_pid_by_name(name_.c_str()), peer_.pid);
    EXPECT_EQ(pm_pcsync_send("AT+SYNCML=ZYNEXSTART\r", 21), 1);
    EXPECT_EQ(read_some(peer_.events, 1, 5000), "1");
    EXPECT_EQ(read_some(other_.events, 1, 300), "");
}

TEST_F(PcSyncTest, StaleSocketFileIsReplaced) {
    write_file("data/.pcsync_stream", "stale");
    start_monitor();
    peer_.start(name_, socket_path(), true);
    EXPECT_EQ(read_some(peer_.events, 1, 5000), "C");
}

TEST_F(PcSyncTest, BindFailureEndsTheProcess) {
    fs::remove_all(root_ / "data");
    EXPECT_EXIT(pm_init_pcsync_ipc(), ::testing::ExitedWithCode(1), "bind error: ");
}

TEST(ProcName, ParsesTheStatLine) {
    struct Case {
        std::string stat;
        std::string name;
    };
    const Case cases[] = {
        {"123 (hubzynex) S 1 2 3", "hubzynex"},
        {"1 (a b) R", "a b"},
        {"7 () S", ""},
        {"no parenthesis", ""},
        {"9 (cut off", "cut off"}, // end of file keeps what was copied
        {"5 (" + std::string(300, 'n') + ") S", std::string(255, 'n')},
    };
    for (const auto& c : cases) {
        FILE* f = fmemopen(const_cast<char*>(c.stat.data()), c.stat.size(), "r");
        ASSERT_NE(f, nullptr);
        char out[256];
        std::memset(out, 'X', sizeof out);
        pm_parse_proc_name(f, out);
        fclose(f);
        EXPECT_EQ(std::string(out), c.name) << c.stat.substr(0, 40);
    }
    // Another process, as the daemon reads its peer's name (an emulator such as qemu-user
    // answers a process's questions about itself on its own, so not this one).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, "pm-named-peer", 0, 0, 0);
        char c = 'R';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    char name[256];
    pm_read_proc_name(child, name);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_STREQ(name, "pm-named-peer");
    pm_read_proc_name(-5, name);
    EXPECT_STREQ(name, "");
}

} // namespace
