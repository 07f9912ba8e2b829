// Tests of the data path classification and the DUN dial gate.
#include "router/path.h"
#include "router/router_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using pmtest::FakeRadio;

class PathTest : public pmtest::RouterTest {
protected:
    int classify(const std::string& chunk) {
        std::memset(usb_rx_buf, 0, sizeof usb_rx_buf);
        std::memcpy(usb_rx_buf, chunk.data(), chunk.size());
        return pm_get_data_path();
    }
};

TEST_F(PathTest, ClassificationTable) {
    struct Case {
        std::string chunk;
        int path;
    };
    const Case cases[] = {
        {"AT+SYNCML=ZYNEXSTART\r", DATA_PATH_PC_SYNC},
        {"at+syncml=zynexstart", DATA_PATH_PC_SYNC}, // 20 bytes: longer than 19
        {"AT+SYNCML=ZYNEXSTAR", DATA_PATH_SMD},      // 19 bytes
        {"at+swver\r", DATA_PATH_PM_DEVICE_MANAGER},
        {"AT+SWVE\r", DATA_PATH_SMD},
        {"ATZ", DATA_PATH_PM_DEVICE_MANAGER},
        {"ATZ and anything", DATA_PATH_PM_DEVICE_MANAGER},
        {"AT\r", DATA_PATH_SMD},
        {"ATE0\r", DATA_PATH_SMD},
        {"ATD\r", DATA_PATH_SMD}, // no T: not a dial for the gate
        {"ATDT", DATA_PATH_SMD},  // a dial with no connection up goes to the modem
        {"AT+FOTASTART\r", DATA_PATH_PM_DEVICE_MANAGER},
        {"AT+PROF=1\r", DATA_PATH_PM_DEVICE_MANAGER},
        {"AT+BATGETLEVEL\r", DATA_PATH_SMD}, // keyword with '?' is 15 bytes
        {"AT+GSN", DATA_PATH_PM_DEVICE_MANAGER},
        {std::string("ATZ\0AT", 6), DATA_PATH_PM_DEVICE_MANAGER},
        {std::string("AT\0+SWVER\r", 10), DATA_PATH_SMD}, // judged on the text before the zero
        {"\n\n", DATA_PATH_SMD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.chunk), c.path) << c.chunk;
    }
    EXPECT_TRUE(FakeRadio::requests().empty());
}

TEST_F(PathTest, EveryDeviceManagerKeywordInEitherCase) {
    const char* keywords[] = {
        "AT+BATGETLEVEL?", "AT+SWVER",       "AT+HIDSWVER",   "AT+APPLIST",    "AT+IMEINUM",
        "AT+QRX?",         "AT+PRODUCTCODE", "AT+SUPPORTQRX", "AT+CGMM",       "AT+GMM",
        "AT+CGSN",         "AT+GSN",         "ATZ",           "AT+DEVCONINFO", "AT+PROF=",
        "AT+FOTALOC?",     "AT+FOTAREADY?",  "AT+FOTASTART"};
    for (const char* k : keywords) {
        std::string lower = k;
        for (auto& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(IsDeviceManagerCmd(k), 1) << k;
        EXPECT_EQ(IsDeviceManagerCmd(lower.c_str()), 1) << lower;
        std::string shorter(k, std::strlen(k) - 1);
        EXPECT_EQ(IsDeviceManagerCmd(shorter.c_str()), 0) << shorter;
    }
}

TEST_F(PathTest, PolicyBanBlocksWithoutReadingTheConnection) {
    set_property("gsm.allowIS.set", "true");
    // A FIFO that nobody serves: reading it would hang, so the test shows it is never read.
    ASSERT_EQ(mkfifo((root_ / "properties/gsm.defaultpdpcontext.active").c_str(), 0600), 0);
    EXPECT_EQ(classify("atdt*99#\r"), DATA_PATH_BLOCKED);
    auto req = FakeRadio::requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0], pmtest::broadcast_request("broadcast -a android.net.action.DUN_BLOCKED"));
}

TEST_F(PathTest, PolicyComparisonIsExact) {
    const char* values[] = {"TRUE", "true\n", "1", ""};
    for (const char* v : values) {
        set_property("gsm.allowIS.set", v);
        EXPECT_EQ(pm_dun_dial_check("ATDT123\r"), 0) << v;
    }
    EXPECT_TRUE(FakeRadio::requests().empty());
}

// Serves readings of a property from a FIFO, one planned value per opening, so that a test
// knows exactly which reading the gate sees. The gate runs in this process, so the feeder can
// see when a reading has closed the FIFO before it offers the next value.
class PropertyFeeder {
public:
    PropertyFeeder(std::string fifo, std::vector<std::string> plan)
        : fifo_(std::move(fifo)), plan_(std::move(plan)) {
        thread_ = std::thread([this] { run(); });
    }
    ~PropertyFeeder() { join(); }
    // Ends the feeder once the value being served is done; served() is final afterwards.
    void join() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int served() const { return served_; }
    // True if something opened the FIFO again after the plan was used up.
    bool extra_reading() const { return extra_; }

private:
    void run() {
        for (const auto& value : plan_) {
            if (stop_ || !pmtest::serve_fifo_once(fifo_, value))
                return;
            ++served_;
        }
        while (!stop_) {
            int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                extra_ = true;
                ::close(fd);
                return;
            }
            usleep(1000);
        }
    }
    std::string fifo_;
    std::vector<std::string> plan_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::atomic<bool> extra_{false};
    std::thread thread_;
};

TEST_F(PathTest, GateWaitsUntilTheConnectionGoesDown) {
    std::string fifo = (root_ / "properties/gsm.defaultpdpcontext.active").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reading 1 before the broadcast, then the wait: "false" at its third reading.
    PropertyFeeder feeder(fifo, {"true", "true", "true", "false"});
    EXPECT_EQ(pm_dun_dial_check("ATDT*99#\r"), 0);
    feeder.join();
    EXPECT_EQ(feeder.served(), 4);
    EXPECT_FALSE(feeder.extra_reading());
    std::string l = log();
    EXPECT_EQ(pmtest::count_of(l, "Waiting for the Data Connection to be down"), 2);
    EXPECT_EQ(pmtest::count_of(l, "Data Connection is not yet down"), 0);
    auto req = FakeRadio::requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0], pmtest::broadcast_request("broadcast -a android.net.action.DUN_ATTEMPTED"));
}

TEST_F(PathTest, GateRefusesAfterFiftyOneReadings) {
    std::string fifo = (root_ / "properties/gsm.defaultpdpcontext.active").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An empty value during the wait counts as a connection still up.
    std::vector<std::string> plan(52, "true");
    plan[10] = "";
    {
        PropertyFeeder feeder(fifo, plan);
        std::memset(usb_rx_buf, 0, sizeof usb_rx_buf);
        std::strcpy(usb_rx_buf, "ATDT123\r");
        EXPECT_EQ(pm_get_data_path(), DATA_PATH_DEFAULT); // the monitor then refuses the dial
        feeder.join();
        EXPECT_EQ(feeder.served(), 52);
        EXPECT_FALSE(feeder.extra_reading());
    }
    std::string l = log();
    EXPECT_EQ(pmtest::count_of(l, "Waiting for the Data Connection to be down"), 50);
    EXPECT_EQ(pmtest::count_of(l, "Data Connection is not yet down"), 1);
    EXPECT_EQ(pmtest::count_of(l, "Command is related to DUN Dial\n"), 1);
}

TEST_F(PathTest, UnsetConnectionLetsTheDialThrough) {
    EXPECT_EQ(pm_dun_dial_check("ATDT123\r"), 0);
    set_property("gsm.defaultpdpcontext.active", "false");
    EXPECT_EQ(pm_dun_dial_check("ATDT123\r"), 0);
    EXPECT_TRUE(FakeRadio::requests().empty());
}

TEST_F(PathTest, FailedBroadcastIsOnlyLogged) {
    FakeRadio::set_results(1, 0, 0, -7, 0);
    set_property("gsm.allowIS.set", "true");
    EXPECT_EQ(pm_dun_dial_check("ATDT1"), 2);
    EXPECT_NE(log().find("InvokeOemRequestHookRaw broadcast fail -7\n"), std::string::npos);
}

} // namespace
