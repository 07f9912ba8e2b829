// Tests of the modem channel against the sandbox's datagram socket pair.
#include "router/modem_send_hook.h"
#include "router/router_test_support.h"
#include "router/smd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using pmtest::read_some;

class SmdTest : public pmtest::RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        fs::create_directories(root_ / "dev/svnet0");
        modem_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(modem_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (root_ / "dev/svnet0/modem").c_str());
        ASSERT_EQ(bind(modem_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        port_ = sv[0];
        pc_ = sv[1];
    }
    void TearDown() override {
        pm_set_modem_send_fn_for_test(nullptr);
        end_channel();
        usb_fd = -1;
        close(port_);
        close(pc_);
        close(modem_);
        RouterTest::TearDown();
    }
    // The modem ends the channel: the reader closes it and ends.
    void end_channel() {
        if (smd_fd == -1)
            return;
        to_daemon("");
        ASSERT_TRUE(wait_for([] { return smd_fd == -1; }));
        pm_smd_reap_reader();
    }
    void to_daemon(const std::string& data) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (root_ / "dev/svnet0/daemon").c_str());
        ASSERT_EQ(sendto(modem_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                         sizeof addr),
                  static_cast<ssize_t>(data.size()));
    }
    std::vector<size_t> datagram_sizes(std::string* all) {
        std::vector<size_t> sizes;
        pollfd p{modem_, POLLIN, 0};
        while (poll(&p, 1, 100) == 1) {
            char buf[70000];
            ssize_t n = recv(modem_, buf, sizeof buf, 0);
            if (n < 0)
                break;
            sizes.push_back(static_cast<size_t>(n));
            all->append(buf, static_cast<size_t>(n));
        }
        return sizes;
    }
    // pm_smd_send of `data` while a thread plays the modem and takes the datagrams as they
    // come, up to `expect` bytes (the modem's queue holds only a few datagrams, and the send
    // waits for room); then whatever else came. The send's result; the sizes in `*sizes`.
    int send_collecting(const std::string& data, size_t expect, std::vector<size_t>* sizes,
                        std::string* all) {
        std::thread modem([&] {
            while (all->size() < expect) {
                pollfd p{modem_, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1)
                    return; // the send stopped early: the checks below say what came
                char buf[70000];
                ssize_t n = recv(modem_, buf, sizeof buf, 0);
                if (n < 0)
                    return;
                sizes->push_back(static_cast<size_t>(n));
                all->append(buf, static_cast<size_t>(n));
            }
        });
        int r = pm_smd_send(data.data(), static_cast<int>(data.size()));
        modem.join();
        for (size_t more : datagram_sizes(all))
            sizes->push_back(more);
        return r;
    }
    int modem_ = -1, port_ = -1, pc_ = -1;
};

TEST_F(SmdTest, SendOpensTheChannelAndCutsDatagrams) {
    struct Case {
        size_t len;
        std::vector<size_t> units;
    };
    const Case cases[] = {
        {4000, {1540, 1540, 920}},
        {1540, {1540}},
        {1541, {1540, 1}},
        {1, {1}},
        {65535,
         [] {
             std::vector<size_t> units(42, 1540);
             units.push_back(855);
             return units;
         }()},
    };
    for (const auto& c : cases) {
        std::string data(c.len, '\0');
        for (size_t i = 0; i < c.len; ++i)
            data[i] = static_cast<char>('a' + i % 26);
        std::vector<size_t> sizes;
        std::string all;
        EXPECT_EQ(send_collecting(data, c.len, &sizes, &all), 1);
        EXPECT_GE(smd_fd.load(), 0);
        EXPECT_EQ(sizes, c.units) << c.len;
        EXPECT_EQ(all, data);
    }
}

// What the send seam passes to the real batch send, and what it makes of each call.
struct SendSeam {
    std::vector<int> asked;  // datagrams given to each call
    int pass_at_most = 1000; // each call sends at most this many of them
    int fail_call = -1;      // this call (from 0) fails with EPIPE, nothing sent
    int empty_call = -1;     // this call returns 0, nothing sent
    static SendSeam& now() {
        static SendSeam seam;
        return seam;
    }
    static int send(int fd, const PmModemDatagram* grams, int count, int resource) {
        SendSeam& s = now();
        int call = static_cast<int>(s.asked.size());
        s.asked.push_back(count);
        if (call == s.fail_call) {
            errno = EPIPE;
            return -1;
        }
        if (call == s.empty_call)
            return 0;
        return pm_modem_socket_send_many(fd, grams, std::min(count, s.pass_at_most), resource);
    }
};

std::string pattern(size_t len) {
    std::string data(len, '\0');
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    return data;
}

TEST_F(SmdTest, TheDatagramsOfOneChunkGoOutTogether) {
    struct Case {
        size_t len;
        std::vector<int> calls; // datagrams per send call
    };
    const Case cases[] = {
        {4000, {3}},
        {65535, {43}}, // the longest read of the port: one call
        {1540 * PM_MODEM_BATCH_MAX, {PM_MODEM_BATCH_MAX}},
        {1540 * PM_MODEM_BATCH_MAX + 1, {PM_MODEM_BATCH_MAX, 1}},
        {1540 * PM_MODEM_BATCH_MAX * 2 + 1540 * 5 + 7, {PM_MODEM_BATCH_MAX, PM_MODEM_BATCH_MAX, 6}},
    };
    ASSERT_EQ(pm_smd_send("AT\r", 3), 1); // the channel is open before the cases count
    std::string ignored;
    datagram_sizes(&ignored);
    pm_set_modem_send_fn_for_test(SendSeam::send);
    for (const auto& c : cases) {
        SendSeam::now() = SendSeam{};
        const std::string data = pattern(c.len);
        std::vector<size_t> sizes;
        std::string all;
        EXPECT_EQ(send_collecting(data, c.len, &sizes, &all), 1);
        EXPECT_EQ(SendSeam::now().asked, c.calls) << c.len;
        EXPECT_EQ(all, data) << c.len;
    }
}

TEST_F(SmdTest, ABatchThatStopsEarlyGoesOnWithTheRestOrReportsTheFailure) {
    struct Case {
        const char* what;
        SendSeam seam;
        int result;
        std::vector<size_t> units; // what the modem receives
        std::vector<int> calls;    // datagrams given to each send call
        const char* failure;       // the failure line, or null
    };
    const Case cases[] = {
        {"one at a time", {{}, 1, -1, -1}, 1, {1540, 1540, 920}, {3, 2, 1}, nullptr},
        {"two, then one", {{}, 2, -1, -1}, 1, {1540, 1540, 920}, {3, 1}, nullptr},
        {"the second call fails", {{}, 1, 1, -1}, 0, {1540}, {3, 2}, "rc = -1\n  Broken pipe"},
        {"the first call sends nothing",
         {{}, 1000, -1, 0},
         0,
         {},
         {3},
         "rc = 0\n  Input/output error"},
    };
    ASSERT_EQ(pm_smd_send("AT\r", 3), 1);
    std::string ignored;
    datagram_sizes(&ignored);
    pm_set_modem_send_fn_for_test(SendSeam::send);
    const std::string data = pattern(4000);
    for (const auto& c : cases) {
        SendSeam::now() = c.seam;
        mark_log();
        size_t sent = 0;
        for (size_t u : c.units)
            sent += u;
        std::vector<size_t> sizes;
        std::string all;
        EXPECT_EQ(send_collecting(data, sent, &sizes, &all), c.result) << c.what;
        EXPECT_EQ(SendSeam::now().asked, c.calls) << c.what;
        EXPECT_EQ(sizes, c.units) << c.what;
        EXPECT_EQ(all, data.substr(0, sent)) << c.what;
        // One line per datagram that went out, each naming its own size and the chunk's first
        // byte.
        const std::string text = log();
        EXPECT_EQ(pmtest::count_of(text, " chars to EXTERNAL PORT fd="),
                  static_cast<int>(c.units.size()))
            << c.what;
        for (size_t u : c.units)
            EXPECT_NE(text.find("Wrote " + std::to_string(u) + " chars to EXTERNAL PORT fd=" +
                                std::to_string(smd_fd.load()) + " ch = 61\n"),
                      std::string::npos)
                << c.what;
        if (c.failure)
            EXPECT_NE(text.find("sendto failed for fd = " + std::to_string(smd_fd.load()) + ", " +
                                c.failure),
                      std::string::npos)
                << c.what << "\n"
                << text;
        else
            EXPECT_EQ(text.find("sendto failed"), std::string::npos) << c.what;
        EXPECT_GE(smd_fd.load(), 0) << c.what; // the channel stays open after a failure
    }
}

TEST_F(SmdTest, EmptySendDoesNotOpenTheChannel) {
    EXPECT_EQ(pm_smd_send("x", 0), 0);
    EXPECT_EQ(pm_smd_send(nullptr, 5), 0);
    EXPECT_EQ(smd_fd.load(), -1);
}

TEST_F(SmdTest, ModemDataGoesToThePcAndEndOfDataReopens) {
    usb_fd = port_;
    ASSERT_EQ(pm_smd_send("AT\r", 3), 1);
    std::string all;
    datagram_sizes(&all);
    EXPECT_EQ(all, "AT\r");
    to_daemon("\r\nOK\r\n");
    EXPECT_EQ(read_some(pc_, 6), "\r\nOK\r\n");
    end_channel();
    EXPECT_NE(log().find("Rpm_smd_xfer_data modem file closed. Terminating modem monitoring "
                         "thread..."),
              std::string::npos);
    // The next send opens a new channel with a new reader.
    ASSERT_EQ(pm_smd_send("ATI\r", 4), 1);
    EXPECT_GE(smd_fd.load(), 0);
    all.clear();
    datagram_sizes(&all);
    EXPECT_EQ(all, "ATI\r");
    to_daemon("again");
    EXPECT_EQ(read_some(pc_, 5), "again");
}

TEST_F(SmdTest, ModemDataWhilePortClosedIsDropped) {
    usb_fd = -1;
    ASSERT_EQ(pm_smd_send("AT\r", 3), 1);
    std::string all;
    datagram_sizes(&all);
    mark_log();
    to_daemon("one");
    to_daemon("two");
    ASSERT_TRUE(wait_for(
        [this] { return pmtest::count_of(log(), "Write failed for fd=-1, rc =-1\n") == 2; }));
    EXPECT_EQ(read_some(pc_, 1, 50), "");
}

TEST_F(SmdTest, ChannelThatCannotBeBuiltFailsTheSend) {
    fs::remove_all(root_ / "dev/svnet0"); // nowhere to bind
    EXPECT_EQ(pm_smd_send("AT\r", 3), 0);
    EXPECT_EQ(smd_fd.load(), -1);
    EXPECT_NE(log().find("open_socket: Can't bind. "), std::string::npos);
    EXPECT_NE(log().find("smd Interface open failed errno is "), std::string::npos);
}

TEST_F(SmdTest, SendFailureIsReportedAndTheChannelStays) {
    ASSERT_EQ(pm_smd_send("AT\r", 3), 1);
    std::string all;
    datagram_sizes(&all);
    close(modem_); // the modem side is gone
    modem_ = -1;
    EXPECT_EQ(pm_smd_send("AT\r", 3), 0);
    EXPECT_GE(smd_fd.load(), 0);
    EXPECT_NE(log().find("sendto failed for fd = "), std::string::npos);
    // Let the reader end so TearDown finds a clean state.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (root_ / "dev/svnet0/daemon").c_str());
    ASSERT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(wait_for([] { return smd_fd == -1; }));
    pm_smd_reap_reader();
    modem_ = socket(AF_UNIX, SOCK_DGRAM, 0);
}

} // namespace
