// System-test fixture for portmuxd: a real phone-sim (sandbox, USB cable ptys, modem, radio,
// PC-sync peer) running the real daemon, and the PC end of the USB cable as a raw pty.
//
// A test talks to the daemon the way a PC program does:
//
//     class MyTest : public phonetest::PhoneTest {};
//     TEST_F(MyTest, ModelQuery) {
//         ASSERT_TRUE(ready());                      // daemon up, USB port open
//         EXPECT_EQ(at("AT+GMM\r"), "AT+GMM\rQM-V5200\r\nOK\r\n");
//     }
//
// and steers the phone through phone-sim's control commands (see `phone-sim --help`):
//     sim("switch MODEM"), sim("event dun 1"), sim("prop gsm.allowIS.set true") ...
// A test that needs another start-up (properties, faults) overrides options():
//     phonetest::PhoneOptions options() override { auto o = PhoneTest::options();
//         o.args = {"--prop", "ro.product.model=X"}; return o; }
//
// Every wait is bounded (kWaitMs, real time; the daemon's own waits are shortened by
// PORTMUXD_TIME_SCALE, kTimeScale by default). Every process the fixture starts is killed in
// TearDown: phone-sim runs in a process group of its own, with the daemon and hubzynex in it.
// The programs come from the environment: PHONESIM_BIN (phone-sim; hubzynex beside it) and
// PORTMUXD_BIN (the daemon), both set by the test's CMake rules.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace phonetest {

// What the daemon's log shows for its broadcasts, and the governor file it writes.
inline const std::string kConnected = "broadcast \"broadcast -a android.net.action.DUN_CONNECTED\"";
inline const std::string kDisconnected =
    "broadcast \"broadcast -a android.net.action.DUN_DISCONNECTED\"";
inline const std::string kBlocked = "broadcast \"broadcast -a android.net.action.DUN_BLOCKED\"";
inline const char* const kGovernor = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";

// Upper bound of any single wait in these tests (sanitizer builds are slow; nothing waits this
// long when the daemon behaves).
constexpr int kWaitMs = 15000;
// How long "nothing more arrives" is watched for, where a test checks that no reply comes.
constexpr int kQuietMs = 300;
constexpr const char* kTimeScale = "50";

struct PhoneOptions {
    std::vector<std::string> args; // extra phone-sim options
    std::string time_scale = kTimeScale;
    bool start_daemon = true;
};

// One running phone-sim and its sandbox.
class PhoneSim {
public:
    PhoneSim() = default;
    PhoneSim(const PhoneSim&) = delete;
    PhoneSim& operator=(const PhoneSim&) = delete;
    ~PhoneSim() { stop(); }

    // Makes a fresh sandbox, starts phone-sim in it and waits until it answers.
    bool start(const PhoneOptions& opt, std::string* err);
    // Ends phone-sim (and with it every program it ran); the sandbox stays for a look.
    void halt();
    // Ends phone-sim and removes the sandbox.
    void stop();
    // After halt: the sanitizer report lines in the output of the daemon (across its restarts),
    // hubzynex, download mode's download-sim and phone-sim, and every sanitizer exit status
    // among their ends; "" when none.
    std::string sanitizer_reports() const;

    // One control command; the answer line ("OK ..." / "ERR ...") without its line end, or
    // "ERR no answer" when none came within kWaitMs.
    std::string command(const std::string& line, int timeout_ms = kWaitMs);
    // A field of `status` ("daemon-pid", "cable", ...), or "".
    std::string status(const std::string& key);
    pid_t daemon_pid();

    const std::string& root() const { return root_; }
    // "/dev/dun" -> "<root>/dev/dun"
    std::string path(std::string_view phone_path) const { return root_ + std::string(phone_path); }
    std::string read(std::string_view phone_path) const;
    size_t count(std::string_view phone_path, std::string_view text) const;
    // Waits until the sandbox file holds `text` at least `times` times.
    bool wait_for(std::string_view phone_path, std::string_view text, size_t times = 1,
                  int timeout_ms = kWaitMs) const;

private:
    pid_t pid_ = -1;
    int sim_status_ = 0; // phone-sim's own sanitizer exit status, 0 when none
    std::string root_;
};

// The PC end of the USB cable.
class PcPort {
public:
    PcPort() = default;
    PcPort(const PcPort&) = delete;
    PcPort& operator=(const PcPort&) = delete;
    ~PcPort() { close(); }

    bool open(const std::string& path, std::string* err);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes);
    // Reads until `out` ends with one of `endings` (or contains it, when `anywhere`), or the
    // time-out; returns what arrived.
    std::string read_until(const std::vector<std::string>& endings, int timeout_ms = kWaitMs,
                           bool anywhere = false);
    // Exactly n bytes, or fewer at the time-out.
    std::string read_exactly(size_t n, int timeout_ms = kWaitMs);
    // Everything that arrives until the line has been quiet for quiet_ms (bounded by kWaitMs).
    std::string read_quiet(int quiet_ms = kQuietMs);
    // Discards whatever is waiting.
    void drain();

private:
    int fd_ = -1;
};

class PhoneTest : public ::testing::Test {
protected:
    virtual PhoneOptions options() { return {}; }
    void SetUp() override;
    void TearDown() override;

    // The daemon has opened its USB port `opened` times (counting from start) and waits on it,
    // and the PC end is open. Call at the start of every test that talks to the daemon.
    bool ready(size_t opened = 1);
    // Sends an AT command and reads the reply up to its final result ("\r\nOK\r\n",
    // "\r\nERROR\r\n", "\r\nCONNECT\r\n", "\r\nNO CARRIER\r\n").
    std::string at(std::string_view command, int timeout_ms = kWaitMs);
    // A phone-sim control command (see PhoneSim::command).
    std::string sim(const std::string& line) { return phone.command(line); }
    // Reopens the PC end (after usb-plug made a new pty).
    bool reopen_pc();
    // Lines of the radio journal that record OEM requests, in order.
    std::vector<std::string> oem_requests() const;

    PhoneSim phone;
    PcPort pc;
};

// Polls `cond` every few milliseconds until it holds or the time-out passes.
bool eventually(const std::function<bool()>& cond, int timeout_ms = kWaitMs);

std::string printable(std::string_view bytes);

// FNV-1a of a byte stream, to compare long streams without keeping them.
uint64_t fnv1a(std::string_view data);
// The modem simulator's test pattern: byte i of the stream it sends.
std::string pattern(size_t n);

} // namespace phonetest
