// System tests of the relay's two directions, of the ways out of a call and of the signals a
// phone sends the daemon by accident: the real daemon in phone-sim, seen from the PC end of the
// USB cable.
#include "phone_fixture.h"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using phonetest::fnv1a;
using phonetest::pattern;

using phonetest::eventually;
using phonetest::kBlocked;
using phonetest::kConnected;
using phonetest::kDisconnected;
using phonetest::kGovernor;
using phonetest::PhoneOptions;
using phonetest::PhoneTest;
using phonetest::printable;

std::string hex64(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

// Call data with every byte value and what would read as commands outside a call.
std::string call_data(size_t n) {
    std::string s = "ATZ\rAT+SYNCML=ZYNEXSTART\rATDT123\rAT+GMM\r\r\n";
    for (size_t i = 0; s.size() < n; ++i)
        s += static_cast<char>((i * 13 + (i >> 10)) & 0xff);
    s.resize(n);
    return s;
}

std::string field(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        if (w.compare(0, key.size() + 1, key + "=") == 0)
            return w.substr(key.size() + 1);
    return "";
}

// The radio plays its part step by step.
class Call : public PhoneTest {
protected:
    PhoneOptions options() override {
        PhoneOptions o;
        o.args = {"--no-auto-events"};
        return o;
    }
    // Dials and lets the radio report the call: the PC's bytes go to the modem from then on,
    // which sinks and counts them.
    void call_up() {
        ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
        ASSERT_EQ(printable(at("ATDT*99#\r")), printable("ATDT*99#\r\r\nCONNECT\r\n"));
        ASSERT_EQ(sim("event dun 1").compare(0, 8, "OK event"), 0);
        ASSERT_TRUE(phone.wait_for("/radio.log", "oem " + kConnected));
        ASSERT_EQ(sim("modem-data sink"), "OK modem-data=sink");
        ASSERT_EQ(sim("modem-reset-stats").compare(0, 2, "OK"), 0);
    }
    bool modem_received(const std::string& data) {
        return eventually([&] {
            std::string s = sim("modem-stats");
            return field(s, "rx") == std::to_string(data.size()) &&
                   field(s, "rx-fnv") == hex64(fnv1a(data));
        });
    }
};

// ---- the two directions are independent ----

class Relay : public Call {};

// Modem output that the PC leaves unread fills the port; the PC's bytes still reach the modem.
TEST_F(Relay, PcToModemFlowsWhileThePcDoesNotRead) {
    ASSERT_TRUE(ready());
    call_up();
    const size_t down = 400000;
    ASSERT_EQ(sim("modem-send-pattern " + std::to_string(down)), "OK queued 400000");
    // The modem's bytes fill the port: the daemon waits for the PC to read.
    ASSERT_TRUE(phone.wait_for("/portmuxd.log", "USB port full: waiting for the PC to read"));
    const std::string up = call_data(3000);
    ASSERT_TRUE(pc.send(up));
    EXPECT_TRUE(modem_received(up)) << sim("modem-stats");
    std::string got = pc.read_exactly(down);
    ASSERT_EQ(got.size(), down);
    EXPECT_TRUE(got == pattern(down));
}

// A dial-up stack writes a large block before it reads while the modem floods it.
TEST_F(Relay, PcWritesALargeBlockWhileTheModemFloods) {
    ASSERT_TRUE(ready());
    call_up();
    const size_t down = 210000;
    ASSERT_EQ(sim("modem-send-pattern " + std::to_string(down)), "OK queued 210000");
    const std::string up = call_data(512 * 1024);
    ASSERT_TRUE(pc.send(up)); // every byte taken before the PC reads one
    EXPECT_TRUE(modem_received(up)) << sim("modem-stats");
    std::string got = pc.read_exactly(down);
    ASSERT_EQ(got.size(), down);
    EXPECT_TRUE(got == pattern(down));
}

// The USB select switched away while the modem's bytes wait for a PC that does not read: the
// port is closed all the same, and opened again on the switch back.
TEST_F(Relay, SwitchedAwayWhileThePcDoesNotRead) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    ASSERT_EQ(sim("modem-send-pattern 400000"), "OK queued 400000");
    ASSERT_TRUE(phone.wait_for("/portmuxd.log", "USB port full: waiting for the PC to read"));
    EXPECT_EQ(sim("switch MODEM"), "OK switch=MODEM");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "DeInitialise USB and remove the thread"));
    EXPECT_EQ(sim("switch PDA"), "OK switch=PDA");
    ASSERT_TRUE(ready(2));
    // What the modem still had goes to the new port; a mark after it ends it.
    ASSERT_TRUE(eventually([&] { return field(sim("modem-stats"), "tx-pending") == "0"; }));
    EXPECT_EQ(sim("modem-send MARK").compare(0, 2, "OK"), 0);
    std::string tail = pc.read_until({"MARK"}, phonetest::kWaitMs, true);
    ASSERT_NE(tail.find("MARK"), std::string::npos);
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(at("AT+GMM\r"), "AT+GMM\rQM-V5200\r\nOK\r\n");
    EXPECT_EQ(sim("modem-reset-stats").compare(0, 2, "OK"), 0);
    ASSERT_EQ(sim("modem-send-pattern 100000"), "OK queued 100000");
    std::string got = pc.read_exactly(100000);
    ASSERT_EQ(got.size(), 100000u);
    EXPECT_TRUE(got == pattern(100000));
}

// ---- every way out of a call leads back to command mode ----

class CallEnds : public Call {
protected:
    // Outside a call: a modem command goes to the modem once, the daemon answers its own
    // commands after it, and the dial gate refuses a dial that the internet-sharing ban forbids.
    void commands_apply_again(size_t blocked_before) {
        EXPECT_EQ(at("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
        EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
        EXPECT_EQ(at("AT+GMM\r"), "AT+GMM\rQM-V5200\r\nOK\r\n");
        EXPECT_EQ(phone.count("/modem.log", "command \"ATZ\""), 0u);
        EXPECT_EQ(sim("prop gsm.allowIS.set true").compare(0, 2, "OK"), 0);
        EXPECT_EQ(printable(at("ATDT*99#\r")), printable("ATDT*99#\r\r\nERROR\r\n"));
        EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kBlocked, blocked_before + 1));
    }
};

// The PC-sync peer goes away during a call; when the call ends, command mode is back.
TEST_F(CallEnds, PcSyncEndingDuringTheCall) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    ASSERT_TRUE(pc.send("AT+SYNCML=ZYNEXSTART\r"));
    ASSERT_TRUE(phone.wait_for("/hubzynex.log", "connected"));
    ASSERT_TRUE(phone.wait_for("/portmuxd.log", "connection established!"));
    ASSERT_EQ(sim("event dun 1").compare(0, 8, "OK event"), 0);
    ASSERT_TRUE(phone.wait_for("/radio.log", "oem " + kConnected));
    EXPECT_EQ(sim("hubzynex-stop"), "OK stopped");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "Connection with pc-sync closed"));
    ASSERT_EQ(sim("event dun 0").compare(0, 8, "OK event"), 0);
    ASSERT_TRUE(phone.wait_for("/radio.log", "oem " + kDisconnected));
    commands_apply_again(0);
}

// The network ends the call and the radio reports it: the PC's next command is the daemon's own
// while the governor is still being switched back (here the switch waits for the test: the
// governor's file is a FIFO that nobody reads yet).
TEST_F(CallEnds, CommandMadeRightAfterTheEndWhileTheGovernorIsSwitched) {
    ASSERT_TRUE(ready());
    call_up();
    const std::string governor = phone.path(kGovernor);
    ASSERT_EQ(::unlink(governor.c_str()), 0);
    ASSERT_EQ(::mkfifo(governor.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(governor.c_str(), 0666), 0);
    EXPECT_EQ(sim("modem-hangup"), "OK call ended");
    EXPECT_EQ(printable(pc.read_until({"\r\nNO CARRIER\r\n"})), "\\r\\nNO CARRIER\\r\\n");
    ASSERT_EQ(sim("event dun 0").compare(0, 8, "OK event"), 0);
    ASSERT_TRUE(phone.wait_for("/radio.log", "oem " + kDisconnected));
    EXPECT_EQ(printable(at("ATZ\r")), printable("\r\nOK\r\n"));
    // Now the governor switch may go on.
    int fifo = ::open(governor.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    std::string written;
    EXPECT_TRUE(eventually([&] {
        char buf[64];
        ssize_t n = ::read(fifo, buf, sizeof buf);
        if (n > 0)
            written.append(buf, static_cast<size_t>(n));
        return written == "conservative\n";
    })) << printable(written);
    ::close(fifo);
    commands_apply_again(0);
}

// The radio daemon restarts during a call: the call counts as ended, the daemon binds again,
// announces the end then, and hears the radio's events again.
TEST_F(CallEnds, RadioConnectionLostDuringTheCall) {
    ASSERT_TRUE(ready());
    call_up();
    EXPECT_EQ(sim("radio-drop"), "OK dropped");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "[*] radio connection lost\n"));
    EXPECT_TRUE(phone.wait_for(
        "/portmuxd.log", "radio connection lost during a call: the call is treated as ended"));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "[*] radio bound again"));
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kDisconnected));
    EXPECT_TRUE(eventually([&] { return phone.read(kGovernor) == "conservative\n"; }))
        << phone.read(kGovernor);
    EXPECT_EQ(phone.status("radio-clients"), "1");
    EXPECT_EQ(sim("modem-hangup"), "OK call ended");
    EXPECT_EQ(printable(pc.read_until({"\r\nNO CARRIER\r\n"})), "\\r\\nNO CARRIER\\r\\n");
    commands_apply_again(0);
    // The new binding hears the radio: the next call is seen.
    EXPECT_EQ(sim("prop gsm.allowIS.set false").compare(0, 2, "OK"), 0);
    ASSERT_EQ(sim("event dun 1").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kConnected, 2));
}

// A radio daemon that is away for a while: the daemon keeps trying as at start-up, and no call
// end is announced when no call was up.
TEST_F(CallEnds, RadioAwayForAWhileIsBoundAgain) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    EXPECT_EQ(sim("radio-refuse on"), "OK radio-refuse=on");
    EXPECT_EQ(sim("radio-drop"), "OK dropped");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "[*] radio connection lost: binding again"));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "[*] Connect_RILD() error 2 retrycount 1\n"));
    EXPECT_EQ(sim("radio-refuse off"), "OK radio-refuse=off");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "[*] radio bound again"));
    EXPECT_EQ(phone.count("/portmuxd.log", "the call is treated as ended"), 0u);
    EXPECT_EQ(phone.count("/radio.log", "oem " + kDisconnected), 0u);
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    ASSERT_EQ(sim("event dun 1").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kConnected));
}

// ---- signals a phone sends by accident ----

class Signals : public PhoneTest {};

// A write to a vanished peer raises SIGPIPE, a terminal's hang-up SIGHUP: neither ends the
// daemon, which goes on serving the port.
TEST_F(Signals, PipeAndHangUpDoNotEndTheDaemon) {
    ASSERT_TRUE(ready());
    const std::string pid = phone.status("daemon-pid");
    for (const char* sig : {"PIPE", "HUP", "PIPE"}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(sim(std::string("daemon-signal ") + sig), std::string("OK sent ") + sig);
        EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
        EXPECT_EQ(phone.status("daemon"), "running");
        EXPECT_EQ(phone.status("daemon-pid"), pid);
        EXPECT_EQ(phone.status("boots"), "1");
    }
}

} // namespace
