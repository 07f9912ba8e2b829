// Tests of the USB port: the write loop, opening the port, the monitor thread's routing, the
// cancel protocol and the mass-storage monitor, over ptys and socketpairs.
#include "router/path.h"
#include "router/router_test_support.h"
#include "router/smd.h"
#include "router/usb_port.h"
#include "router/usb_write.h"
#include "router/write_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using pmtest::FakeRadio;
using pmtest::read_some;

// Joins `tid` within `ms` milliseconds of real time; false if the thread is still running.
bool join_within(pthread_t tid, int ms) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(tid, nullptr, &deadline) == 0;
}

class UsbPortTest : public pmtest::RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        port_ = sv[0];
        pc_ = sv[1];
    }
    void TearDown() override {
        pm_set_write_fn_for_test(nullptr);
        if (monitor_running_) {
            // Stop a monitor the test left running, then the port.
            unsigned char b = USB_CANCEL_BYTE;
            if (cancel_pipe[1] >= 0) {
                ASSERT_EQ(write(cancel_pipe[1], &b, 1), 1);
            }
            ASSERT_TRUE(join_within(monitor_, 10000));
        }
        if (smd_fd != -1 && modem_ >= 0) {
            // The modem ends the channel the monitor opened.
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, (root_ / "dev/svnet0/daemon").c_str());
            ASSERT_EQ(sendto(modem_, "", 0, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ASSERT_TRUE(wait_for([] { return smd_fd == -1; }));
            pm_smd_reap_reader();
        }
        if (usb_fd == port_)
            usb_fd = -1;
        if (port_ >= 0)
            close(port_);
        if (pc_ >= 0)
            close(pc_);
        if (modem_ >= 0)
            close(modem_);
        for (int i = 0; i < 2; ++i) {
            if (cancel_pipe[i] >= 0)
                close(cancel_pipe[i]);
        }
        RouterTest::TearDown();
    }

    // The modem end of the channel in the sandbox.
    void bind_modem() {
        fs::create_directories(root_ / "dev/svnet0");
        modem_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(modem_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (root_ / "dev/svnet0/modem").string();
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(modem_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    std::string modem_datagram(int ms = 2000) {
        pollfd p{modem_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "<none>";
        char buf[70000];
        ssize_t n = recv(modem_, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
    }

    void start_monitor() {
        ASSERT_EQ(pm_cancel_pipe_ensure(), 1);
        usb_fd = port_;
        usb_link_state = 2;
        // Recorded before the monitor runs: a monitor that ends at once clears it.
        usb_monitor_thread = pthread_self();
        ThreadSlot slot{0};
        ASSERT_EQ(pm_usb_launch_monitor(&slot, &usb_fd), 0);
        monitor_ = slot;
        monitor_running_ = true;
    }
    void stop_monitor() {
        pm_usb_cancel_monitor_thread();
        ASSERT_TRUE(join_within(monitor_, 10000));
        monitor_running_ = false;
    }
    // Sends a chunk as the PC and returns what came back within the wait (up to `want` bytes).
    std::string exchange(const std::string& chunk, size_t want, int ms = 2000) {
        EXPECT_EQ(write(pc_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        return read_some(pc_, want, ms);
    }

    int port_ = -1;
    int pc_ = -1;
    int modem_ = -1;
    pthread_t monitor_{};
    bool monitor_running_ = false;
};

TEST_F(UsbPortTest, WriteReachesThePortWholeThroughPartialWrites) {
    // A non-blocking socket with a small buffer takes a large write in pieces (and EAGAIN in
    // between); every byte must arrive once, in order.
    int small = 4096;
    ASSERT_EQ(setsockopt(port_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(fcntl(port_, F_SETFL, O_NONBLOCK), 0);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + (i >> 9));
    std::string got;
    std::thread reader([&] { got = read_some(pc_, data.size(), 20000); });
    usb_fd = port_;
    EXPECT_EQ(pm_usb_write(port_, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    reader.join();
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
    EXPECT_NE(
        log().find("write [1048576] bytes of data to USB fd[" + std::to_string(port_) + "]\n"),
        std::string::npos);
}

std::atomic<int> g_zero_writes{0};
ssize_t takes_nothing_after_three(int fd, const void* data, size_t len) {
    if (g_zero_writes.fetch_add(1) >= 1)
        return 0;
    return write(fd, data, len < 3 ? len : 3);
}

TEST_F(UsbPortTest, ZeroByteWriteEndsTheLoop) {
    g_zero_writes = 0;
    pm_set_write_fn_for_test(takes_nothing_after_three);
    usb_fd = port_;
    EXPECT_EQ(pm_write_all(port_, "abcdef", 6), 3);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(read_some(pc_, 3), "abc");
    g_zero_writes = 0;
    EXPECT_EQ(pm_usb_write(port_, "ghijkl", 6), 3);
    EXPECT_EQ(read_some(pc_, 3), "ghi");
}

TEST_F(UsbPortTest, NoWriteReachesAStaleDescriptor) {
    // The port was closed and its number given to another file: nothing may reach it.
    usb_fd = -1;
    EXPECT_EQ(pm_usb_write(port_, "stale", 5), 0);
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    usb_fd = other[0];
    EXPECT_EQ(pm_usb_write(port_, "stale", 5), 0);
    EXPECT_EQ(read_some(pc_, 1, 50), "");
    EXPECT_EQ(pm_usb_write_port("live", 4), 4); // the current port is written
    EXPECT_EQ(read_some(other[1], 4), "live");
    usb_fd = -1;
    EXPECT_EQ(pm_usb_write_port("gone", 4), -1);
    EXPECT_EQ(errno, EBADF);
    close(other[0]);
    close(other[1]);
    // A closed descriptor that is still recorded as the port fails with the count so far.
    int dead[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dead), 0);
    close(dead[1]);
    usb_fd = dead[0];
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pm_usb_write(dead[0], "x", 1), 0);
    usb_fd = -1;
    close(dead[0]);
}

TEST_F(UsbPortTest, CloseOnlyClosesTheCurrentPort) {
    usb_fd = port_;
    EXPECT_EQ(pm_usb_close(port_), 1);
    EXPECT_EQ(usb_fd.load(), -1);
    EXPECT_EQ(fcntl(port_, F_GETFD), -1); // closed
    // The number may now belong to another file: closing it again must leave that file alone.
    int reused = dup(pc_);
    ASSERT_GE(reused, 0);
    EXPECT_EQ(pm_usb_close(reused), 1);
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
    port_ = -1;
    EXPECT_EQ(pm_usb_close(-1), 1);
}

TEST_F(UsbPortTest, OpenPutsThePtyIntoRawMode) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    ASSERT_EQ(symlink(slave.c_str(), (root_ / "dev/ttyGS0").c_str()), 0);
    int fd = pm_usb_open();
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    // Raw: CR stays CR on the way in and LF is not expanded on the way out.
    ASSERT_EQ(write(master, "A\r", 2), 2);
    EXPECT_EQ(read_some(fd, 2), "A\r");
    ASSERT_EQ(write(fd, "\n", 1), 1);
    EXPECT_EQ(read_some(master, 2, 200), "\n");
    close(fd);
    close(master);
    // A port that is not a terminal cannot be configured.
    fs::remove(root_ / "dev/ttyGS0");
    write_file("dev/ttyGS0", "");
    EXPECT_EQ(pm_usb_open(), -1);
    EXPECT_NE(log().find("getattr error\n"), std::string::npos);
}

TEST_F(UsbPortTest, MonitorRoutesEachChunk) {
    bind_modem();
    set_property("gsm.allowIS.set", "true");
    start_monitor();
    struct Case {
        std::string chunk;
        std::string to_pc;    // exact reply
        std::string to_modem; // "<none>" when nothing goes there
    };
    const Case cases[] = {
        {"A", "", "A"},
        {"\r\n", "", "\r\n"},
        {"Z\r", "", "Z\r"},
        {"AT\r", "", "AT\r"},
        {"ATZ\r", "\r\nOK\r\n", "<none>"},
        {"ATDT*99#\r", "ATDT*99#\r\r\nERROR\r\n", "<none>"}, // blocked by policy
        {"AT+SWVER\x03", "", "<none>"},                      // end of text: no reply
        {std::string(298, 'A').replace(0, 3, "ATZ"), "\r\nOK\r\n", "<none>"}, // longest handled
        {std::string(299, 'A').replace(0, 3, "ATZ"), "", "<none>"},
    };
    for (const auto& c : cases) {
        // A row without a reply waits for one byte, so that a stray reply shows up here.
        std::string reply =
            exchange(c.chunk, c.to_pc.empty() ? 1 : c.to_pc.size(), c.to_pc.empty() ? 100 : 2000);
        EXPECT_EQ(reply, c.to_pc) << c.chunk;
        EXPECT_EQ(modem_datagram(c.to_modem == "<none>" ? 100 : 2000), c.to_modem) << c.chunk;
        EXPECT_TRUE(wait_for([] { return data_path == DATA_PATH_DEFAULT; })) << c.chunk;
    }
    stop_monitor();
}

TEST_F(UsbPortTest, NotDefinePathDropsOneChunk) {
    bind_modem();
    start_monitor();
    data_path = DATA_PATH_NOT_DEFINE;
    EXPECT_EQ(exchange("ATZ\r", 1, 200), "");
    EXPECT_TRUE(wait_for([] { return data_path == DATA_PATH_DEFAULT; }));
    EXPECT_EQ(exchange("ATZ\r", 6), "\r\nOK\r\n"); // the next one is classified again
    EXPECT_EQ(modem_datagram(50), "<none>");
    stop_monitor();
}

TEST_F(UsbPortTest, LongerChunksAreClassifiedWithTheirLastBytesLogged) {
    bind_modem();
    start_monitor();
    struct Case {
        std::string chunk;
        bool classified;  // through the path choice, not as a character for the modem
        int last, second; // as logged: byte values
    };
    const Case cases[] = {
        {"\r\n", false, 0, 0},     // a character for the modem
        {"Z\r", false, 0, 0},      // the same
        {"\n\n", true, 10, 10},    // two bytes, but neither form of a character
        {"AT\xff", true, 255, 84}, // bytes above 127 are logged as such
        {"\x80\x81\r", true, 13, 129},
    };
    for (const auto& c : cases) {
        mark_log();
        ASSERT_EQ(write(pc_, c.chunk.data(), c.chunk.size()), static_cast<ssize_t>(c.chunk.size()));
        EXPECT_EQ(modem_datagram(), c.chunk);
        const std::string path_line =
            c.classified ? "Path set is DATA_PATH_SMD\n" : "Path set is DATA_PATH_CHAR_MODEM\n";
        EXPECT_TRUE(wait_for([&] { return log().find(path_line) != std::string::npos; }))
            << c.chunk;
        std::string l = log();
        EXPECT_EQ(l.find("Got command as string\n") != std::string::npos, c.classified) << c.chunk;
        if (c.classified) {
            EXPECT_NE(l.find("last char is " + std::to_string(c.last) + "\n"), std::string::npos)
                << c.chunk;
            EXPECT_NE(l.find("last second char is " + std::to_string(c.second) + "\n"),
                      std::string::npos)
                << c.chunk;
        }
    }
    stop_monitor();
}

// The numbers of the calls select() may be made of. Under qemu-user the kernel runs the
// emulator's own calls, so there the x86-64 host's pselect6 (270) and select (23) count too.
bool is_select_call(long nr) {
#ifdef SYS_select
    if (nr == SYS_select)
        return true;
#endif
#ifdef SYS__newselect
    if (nr == SYS__newselect)
        return true;
#endif
#ifdef PM_TEST_UNDER_X86_64_EMULATOR
    if (nr == 270 || nr == 23)
        return true;
#endif
    return nr == SYS_pselect6;
}

// The thread of this process that is blocked in select(), or 0.
pid_t task_in_select() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(entry.path() / "syscall");
        long nr = -1;
        if (in >> nr && is_select_call(nr))
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

TEST_F(UsbPortTest, SignalInterruptingTheWaitDoesNotEndTheMonitor) {
    // A handler installed as the daemon installs its own: select() is not restarted after it.
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    start_monitor();
    pid_t tid = 0;
    ASSERT_TRUE(wait_for([&] { return (tid = task_in_select()) != 0; }));
    mark_log();
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid, SIGUSR1), 0);
    // Nothing was sent: only the interrupted wait can have returned.
    EXPECT_TRUE(
        wait_for([this] { return log().find("After the usb select \n") != std::string::npos; }));
    EXPECT_EQ(exchange("ATZ\r", 6), "\r\nOK\r\n");
    stop_monitor();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(UsbPortTest, SmdPathStaysWhileTheCallIsUp) {
    bind_modem();
    start_monitor();
    data_path = DATA_PATH_SMD;
    dun_path = DATA_PATH_SMD;
    EXPECT_EQ(exchange("ATZ\r", 1, 100), ""); // call data, not a command
    EXPECT_EQ(modem_datagram(), "ATZ\r");
    EXPECT_EQ(data_path.load(), DATA_PATH_SMD);
    dun_path = DATA_PATH_DEFAULT;
    EXPECT_EQ(exchange("x", 1, 100), "");
    EXPECT_EQ(modem_datagram(), "x");
    EXPECT_TRUE(wait_for([] { return data_path == DATA_PATH_DEFAULT; }));
    stop_monitor();
}

// The receive buffer is all zero behind every chunk: a short chunk after a long one, and the
// first chunk after whatever the buffer held before the monitor started, read as themselves.
TEST_F(UsbPortTest, EachChunkIsFollowedByZeroBytes) {
    bind_modem();
    std::memset(usb_rx_buf, 'J', USB_READ_MAX); // left over from before this monitor
    start_monitor();
    data_path = DATA_PATH_SMD;
    dun_path = DATA_PATH_SMD;
    const std::string chunks[] = {"q", std::string(3000, 'L') + "END", "xy", "0123456789", "z"};
    for (const std::string& chunk : chunks) {
        ASSERT_EQ(write(pc_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        std::string line =
            "Send [" + std::to_string(chunk.size()) + "] bytes to SMD. message:" + chunk + "\n";
        EXPECT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; })) << chunk;
        std::string got;
        while (got.size() < chunk.size()) {
            std::string d = modem_datagram();
            if (d == "<none>" || d == "<error>")
                break;
            got += d;
        }
        EXPECT_EQ(got, chunk);
    }
    stop_monitor();
}

TEST_F(UsbPortTest, SuspendHoldsPcDataUntilResume) {
    bind_modem();
    start_monitor();
    data_path = DATA_PATH_SMD;
    dun_path = DATA_PATH_SMD;
    modem_suspended = true;
    ASSERT_EQ(write(pc_, "held", 4), 4);
    ASSERT_TRUE(
        wait_for([this] { return log().find("Path is 4 && suspend is 1") != std::string::npos; }));
    EXPECT_EQ(modem_datagram(20), "<none>");
    modem_suspended = false;
    EXPECT_EQ(modem_datagram(), "held");
    stop_monitor();
}

TEST_F(UsbPortTest, CancelByteEndsTheMonitorAndAStaleOneIsDrained) {
    start_monitor();
    EXPECT_EQ(exchange("ATZ\r", 6), "\r\nOK\r\n");
    stop_monitor();
    EXPECT_NE(log().find("written in pipe 1 bytes  \n"), std::string::npos);
    EXPECT_EQ(log().find("Inside cancellation cleanup handler"), std::string::npos);
    // A cancel byte that no monitor consumed must not stop the next one.
    usb_fd = port_;
    pm_usb_cancel_monitor_thread();
    pm_cancel_pipe_drain();
    start_monitor();
    EXPECT_EQ(exchange("ATZ\r", 6), "\r\nOK\r\n");
    stop_monitor();
}

TEST_F(UsbPortTest, CancelWithoutMonitorOrPortWritesNothing) {
    ASSERT_EQ(pm_cancel_pipe_ensure(), 1);
    usb_monitor_thread = 0;
    usb_fd = port_;
    pm_usb_cancel_monitor_thread();
    usb_monitor_thread = pthread_self();
    usb_fd = -1;
    pm_usb_cancel_monitor_thread();
    char b;
    EXPECT_EQ(read(cancel_pipe[0], &b, 1), -1); // empty (non-blocking)
    std::string l = log();
    EXPECT_NE(l.find("[pm_usb_cancel_monitor_thread]thread id was 0 *********** "),
              std::string::npos);
    EXPECT_NE(l.find("[pm_usb_cancel_monitor_thread] usb_fd id was -1 *********** "),
              std::string::npos);
}

TEST_F(UsbPortTest, EndOfFileClosesThePort) {
    start_monitor();
    close(pc_);
    pc_ = -1;
    EXPECT_TRUE(join_within(monitor_, 10000));
    monitor_running_ = false;
    EXPECT_EQ(usb_fd.load(), -1);
    EXPECT_EQ(usb_link_state.load(), 0);
    EXPECT_EQ(usb_monitor_thread.load(), 0u);
    EXPECT_EQ(fcntl(port_, F_GETFD), -1);
    port_ = -1;
    EXPECT_NE(log().find("read length is zero\n"), std::string::npos);
}

TEST_F(UsbPortTest, PtyHangUpIsEndOfFile) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    close(port_);
    port_ = slave;
    start_monitor();
    close(master); // the PC side hangs up
    EXPECT_TRUE(join_within(monitor_, 10000));
    monitor_running_ = false;
    EXPECT_EQ(usb_fd.load(), -1);
    EXPECT_EQ(usb_link_state.load(), 0);
    port_ = -1;
    EXPECT_NE(log().find("read length is zero\n"), std::string::npos);
}

TEST_F(UsbPortTest, ReadErrorEndsThroughTheCleanupHandler) {
    // A directory is always readable for select, and read() fails on it (EISDIR).
    close(port_);
    port_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(port_, 0);
    start_monitor();
    EXPECT_TRUE(join_within(monitor_, 10000));
    monitor_running_ = false;
    EXPECT_EQ(usb_fd.load(), -1);
    EXPECT_EQ(usb_monitor_thread.load(), 0u);
    EXPECT_EQ(fcntl(port_, F_GETFD), -1);
    port_ = -1;
    std::string l = log();
    EXPECT_NE(l.find("read length is less then zero\n"), std::string::npos);
    EXPECT_NE(l.find("Inside cancellation cleanup handler\n"), std::string::npos);
}

TEST_F(UsbPortTest, MonitorInTheDialGateLeavesAPortClosedUnderIt) {
    bind_modem();
    // The gate blocks on the connection property, a FIFO the test serves when it chooses.
    std::string fifo = (root_ / "properties/gsm.defaultpdpcontext.active").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start_monitor();
    ASSERT_EQ(write(pc_, "ATDT123\r", 8), 8);
    // Reading 1: the connection is up. The gate broadcasts and waits on reading 2, which the
    // test holds open (its descriptor taken) without a value yet.
    ASSERT_TRUE(pmtest::serve_fifo_once(fifo, "true"));
    int writer = -1;
    for (int i = 0; i < 5000 && writer < 0; ++i) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            usleep(1000);
    }
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(wait_for([&] { return pmtest::open_in_this_process_other_than(fifo, writer); }));
    // The mass-storage monitor closes the port; the number goes to a new file at once.
    int number = port_;
    ASSERT_EQ(pm_usb_close(number), 1);
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
    if (fresh[0] != number) {
        ASSERT_EQ(dup2(fresh[0], number), number);
        close(fresh[0]);
    }
    ASSERT_EQ(write(fresh[1], "not for the monitor", 19), 19);
    // Now the connection goes down: the gate lets the dial through.
    ASSERT_EQ(write(writer, "false", 5), 5);
    close(writer);
    EXPECT_TRUE(join_within(monitor_, 10000));
    monitor_running_ = false;
    // Nothing was read from the new file, nothing sent to it or to the modem.
    EXPECT_EQ(read_some(number, 19, 50), "not for the monitor");
    EXPECT_EQ(read_some(fresh[1], 1, 50), "");
    EXPECT_EQ(modem_datagram(50), "<none>");
    close(fresh[1]);
}

class MassStorageTest : public UsbPortTest {
protected:
    void SetUp() override {
        UsbPortTest::SetUp();
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        ASSERT_EQ(symlink(ptsname(master_), (root_ / "dev/ttyGS0").c_str()), 0);
    }
    void TearDown() override {
        if (ms_running_) {
            fs::remove(root_ / "sys/class/vnd/switch/usb_sel");
            ASSERT_TRUE(join_within(ms_, 20000));
        }
        if (usb_fd != -1)
            pm_usb_cancel_monitor_thread();
        pm_usb_join_last_monitor();
        if (usb_fd != -1)
            pm_usb_close(usb_fd);
        close(master_);
        UsbPortTest::TearDown();
    }
    std::string pc_exchange(const std::string& chunk, size_t want) {
        EXPECT_EQ(write(master_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        return read_some(master_, want, 3000);
    }
    int master_ = -1;
    pthread_t ms_{};
    bool ms_running_ = false;
};

TEST_F(MassStorageTest, FollowsTheSelectSwitch) {
    write_file("sys/class/vnd/switch/usb_sel", "PDA\n");
    ASSERT_EQ(cancel_pipe[0].load(), -1);
    ASSERT_EQ(pthread_create(&ms_, nullptr, pm_mass_storage_monitor, nullptr), 0);
    ms_running_ = true;
    ASSERT_TRUE(wait_for([] { return usb_fd != -1 && usb_monitor_thread != 0; }));
    EXPECT_EQ(usb_link_state.load(), 2);
    EXPECT_EQ(pc_exchange("ATZ\r", 6), "\r\nOK\r\n");

    write_file("sys/class/vnd/switch/usb_sel", "MODEM\n");
    ASSERT_TRUE(wait_for([] { return usb_fd == -1; }));
    std::string l = log();
    EXPECT_NE(l.find("DeInitialise USB and remove the thread \n"), std::string::npos);
    // The cancel byte went into the pipe, which the mass-storage monitor created itself.
    EXPECT_NE(l.find("written in pipe 1 bytes  \n"), std::string::npos);

    // Back to the phone: a new monitor serves the port; the old one has left.
    mark_log();
    write_file("sys/class/vnd/switch/usb_sel", "PDA\n");
    ASSERT_TRUE(wait_for([this] { return log().find("THREAD LAUNCH") != std::string::npos; }));
    EXPECT_EQ(pc_exchange("atz\r", 6), "\r\nOK\r\n");

    fs::remove(root_ / "sys/class/vnd/switch/usb_sel");
    EXPECT_TRUE(join_within(ms_, 20000));
    ms_running_ = false;
    EXPECT_NE(log().find("Opening of the usb select file failed fd is -1 & errno is 2\n"),
              std::string::npos);
}

TEST_F(MassStorageTest, MissingSwitchEndsTheMonitorAtOnce) {
    ASSERT_EQ(pthread_create(&ms_, nullptr, pm_mass_storage_monitor, nullptr), 0);
    EXPECT_TRUE(join_within(ms_, 10000));
    EXPECT_EQ(usb_fd.load(), -1);
}

// The child of NoPortWithoutACancelPipe: exits 0 when the mass-storage monitor failed to make
// the pipe twice and left the port closed.
[[noreturn]] void run_mass_storage_without_pipe_room(const std::string& log_path) {
    int log_fd = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest);
    rlimit lim{static_cast<rlim_t>(lowest + 2), static_cast<rlim_t>(lowest + 2)};
    if (log_fd < 0 || setrlimit(RLIMIT_NOFILE, &lim) != 0)
        _exit(2);
    pthread_t ms;
    if (pthread_create(&ms, nullptr, pm_mass_storage_monitor, nullptr) != 0)
        _exit(3);
    std::string seen;
    for (int i = 0; i < 10000; ++i) {
        char buf[4096];
        ssize_t n = pread(log_fd, buf, sizeof buf, static_cast<off_t>(seen.size()));
        if (n > 0)
            seen.append(buf, static_cast<size_t>(n));
        if (pmtest::count_of(seen, "Pipe Creation failed  \n") >= 2)
            _exit(usb_fd == -1 && cancel_pipe[0] == -1 ? 0 : 4);
        usleep(1000);
    }
    _exit(5);
}

TEST_F(MassStorageTest, NoPortWithoutACancelPipe) {
    // With room for the switch file and one more descriptor only, the cancel pipe (two) cannot
    // be made while the port (one) could still be opened: the port must stay closed.
    write_file("sys/class/vnd/switch/usb_sel", "PDA\n");
    std::string log_path = std::getenv("PORTMUXD_LOG");
    mark_log();
    EXPECT_EXIT(run_mass_storage_without_pipe_room(log_path), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("Pipe Creation failed  \n"), std::string::npos);
    EXPECT_EQ(log().find("THREAD LAUNCH"), std::string::npos);
}

} // namespace
