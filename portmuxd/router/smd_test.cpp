// Tests of the modem channel against the sandbox's datagram socket pair.
#include "router/router_test_support.h"
#include "router/smd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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
    };
    for (const auto& c : cases) {
        std::string data(c.len, '\0');
        for (size_t i = 0; i < c.len; ++i)
            data[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(pm_smd_send(data.data(), static_cast<int>(c.len)), 1);
        EXPECT_GE(smd_fd.load(), 0);
        std::string all;
        EXPECT_EQ(datagram_sizes(&all), c.units) << c.len;
        EXPECT_EQ(all, data);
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
