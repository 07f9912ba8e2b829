// System tests of the portmuxd router: the real daemon in phone-sim, seen from the PC end of the
// USB cable, the modem, the radio and the PC-sync peer.
#include "phone_fixture.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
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

const std::string kAttempted = "broadcast \"broadcast -a android.net.action.DUN_ATTEMPTED\"";

std::string proc_status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::string v = line.substr(key.size() + 1);
            size_t b = v.find_first_not_of(" \t");
            return b == std::string::npos ? "" : v.substr(b);
        }
    return "";
}

// Call data that would be taken for commands if the daemon classified it: device-manager and
// PC-sync keywords, dial commands, one- and two-byte chunks' worth of CR LF, and every byte value.
std::string call_data(size_t n) {
    std::string s = "ATZ\rAT+SYNCML=ZYNEXSTART\rATDT123\rAT+GMM\r\r\n";
    for (size_t i = 0; s.size() < n; ++i)
        s += static_cast<char>(i & 0xff);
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

// ---- start-up and signals ----

class StartUp : public PhoneTest {};

TEST_F(StartUp, RunsAsSystemUserWithExactlyFiveCapabilities) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the user change happens only when the daemon starts as root";
    ASSERT_TRUE(ready());
    pid_t pid = phone.daemon_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(proc_status_field(pid, "Uid"), "1000\t1000\t1000\t1000");
    EXPECT_EQ(proc_status_field(pid, "CapInh"), "0000000000000000");
    EXPECT_EQ(proc_status_field(pid, "CapPrm"), "0000000000603002");
    EXPECT_EQ(proc_status_field(pid, "CapEff"), "0000000000603002");
}

TEST_F(StartUp, TerminationSignalsEndWithStatusZero) {
    const char* const signals[] = {"TERM", "INT", "QUIT"};
    size_t round = 0;
    for (const char* sig : signals) {
        SCOPED_TRACE(sig);
        ++round;
        ASSERT_TRUE(ready(round));
        EXPECT_EQ(sim(std::string("daemon-signal ") + sig), std::string("OK sent ") + sig);
        EXPECT_EQ(sim("daemon-wait 10000"), "OK exited 0");
        EXPECT_EQ(phone.count("/portmuxd.log", "Term signal received"), round);
        // The port was open, so the handler closed it.
        EXPECT_EQ(phone.count("/portmuxd.log", "USB device closed"), round);
        ASSERT_EQ(sim("daemon-start").compare(0, 6, "OK pid"), 0);
    }
}

TEST_F(StartUp, UserSignalsOnlyLog) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(sim("daemon-signal USR1"), "OK sent USR1");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "SIGUSR1 signal received"));
    EXPECT_EQ(sim("daemon-signal USR2"), "OK sent USR2");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "SIGUSR2 signal received"));
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(phone.status("daemon"), "running");
}

// With no radio daemon to bind to, the daemon gives up after its attempts and serves the port.
class NoRadio : public PhoneTest {
    PhoneOptions options() override {
        PhoneOptions o;
        o.args = {"--fault", "radio-absent"};
        return o;
    }
};

TEST_F(NoRadio, PortStillServed) {
    ASSERT_TRUE(ready());
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "Port Muxpm_smd_ril_init Failed"));
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(at("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
}

// ---- AT commands ----

class AtCommands : public PhoneTest {};

TEST_F(AtCommands, AnsweredByTheDaemonOrTheModem) {
    ASSERT_TRUE(ready());
    struct Row {
        const char* command;
        const char* reply;
        bool modem; // the modem saw it
    };
    const Row rows[] = {
        {"ATZ\r", "\r\nOK\r\n", false},
        {"atz\r", "\r\nOK\r\n", false},
        {"AT+GMM\r", "AT+GMM\rQM-V5200\r\nOK\r\n", false},
        // The identity, kept encrypted in the phone's radio files.
        {"AT+GSN\r", "AT+GSN\r354000000000017\r\nOK\r\n", false},
        {"AT+CSQ\r", "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n", true},
        {"AT+CREG?\r", "AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n", true},
        {"AT\r", "AT\r\r\nOK\r\n", true},
        {"ATE1\r", "ATE1\r\r\nOK\r\n", true},
        // Shorter than a daemon keyword: the modem knows no such command either.
        {"AT+SWVE\r", "AT+SWVE\r\r\nERROR\r\n", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(printable(r.command));
        EXPECT_EQ(printable(at(r.command)), printable(r.reply));
        std::string line = r.command;
        line.pop_back();
        EXPECT_EQ(phone.count("/modem.log", "command \"" + line + "\""), r.modem ? 1u : 0u);
    }
}

TEST_F(AtCommands, TypedOneCharacterAtATime) {
    ASSERT_TRUE(ready());
    std::string echoed;
    for (char c : std::string("ATI\r")) {
        ASSERT_TRUE(pc.send(std::string(1, c)));
        // Each keystroke is its own chunk: wait for the modem's echo before the next.
        echoed += pc.read_exactly(1);
    }
    EXPECT_EQ(printable(echoed), "ATI\\r");
    EXPECT_EQ(printable(pc.read_until({"\r\nOK\r\n"})), "\\r\\nVND-MODEM-SIM\\r\\n\\r\\nOK\\r\\n");
    EXPECT_EQ(phone.count("/modem.log", "command \"ATI\""), 1u);
}

// ---- the USB port ----

class UsbPort : public PhoneTest {};

TEST_F(UsbPort, CablePulledAndPluggedAgain) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(sim("usb-unplug"), "OK cable pulled");
    pc.close();
    // The hang-up ends the monitor thread; the port is opened again once it is back.
    EXPECT_TRUE(eventually([&] {
        return phone.count("/portmuxd.log", "read length is zero") +
                   phone.count("/portmuxd.log", "read length is less then zero") >=
               1;
    }));
    std::string plug = sim("usb-plug");
    ASSERT_EQ(plug.compare(0, 6, "OK pc="), 0) << plug;
    ASSERT_TRUE(reopen_pc());
    ASSERT_TRUE(ready(2));
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(at("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
}

TEST_F(UsbPort, SwitchedToTheModemSideAndBack) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(sim("switch MODEM"), "OK switch=MODEM");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "DeInitialise USB and remove the thread"));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "read from pipe so we will exit"));
    EXPECT_EQ(phone.count("/portmuxd.log", "USB monitor thread launched"), 1u);
    EXPECT_EQ(sim("switch PDA"), "OK switch=PDA");
    ASSERT_TRUE(ready(2));
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(at("AT+GMM\r"), "AT+GMM\rQM-V5200\r\nOK\r\n");
}

// ---- the modem channel ----

class ModemChannel : public PhoneTest {};

TEST_F(ModemChannel, EndOfDataClosesItAndTheNextCommandReopensIt) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(at("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
    size_t opened = phone.count("/portmuxd.log", "this is the 1th MAR build");
    EXPECT_EQ(sim("modem-eod"), "OK end of data sent");
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "Terminating modem monitoring thread"));
    EXPECT_EQ(at("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
    EXPECT_EQ(phone.count("/portmuxd.log", "this is the 1th MAR build"), opened + 1);
    EXPECT_EQ(phone.count("/modem.log", "command \"AT+CSQ\""), 2u);
}

TEST_F(ModemChannel, LongChunkArrivesWhole) {
    ASSERT_TRUE(ready());
    // One command line longer than a datagram: it reaches the modem in pieces, in order.
    std::string cmd = "AT+CGDCONT=1,\"IP\",\"" + std::string(3000, 'a') + "\"\r";
    EXPECT_EQ(printable(at(cmd)), printable(cmd + "\r\nOK\r\n"));
    EXPECT_EQ(phone.count("/modem.log", "command \"" + cmd.substr(0, cmd.size() - 1) + "\""), 1u);
}

// ---- radio events ----

class RadioEvents : public PhoneTest {};

TEST_F(RadioEvents, ModemControlLinesReachDun) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    struct Row {
        const char* event;
        const char* line; // what "/dev/dun" gets, or "" for nothing
    };
    const Row rows[] = {
        {"event line 4 1", "2\n"}, {"event line 3 1", "1\n"}, {"event line 6 1", "8\n"},
        {"event line 4 2", "0\n"}, {"event line 3 0", "0\n"}, {"event line 6 7", "0\n"},
        {"event line 5 1", ""},
    };
    std::string expected;
    size_t handled = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.event);
        EXPECT_EQ(sim(r.event).compare(0, 8, "OK event"), 0);
        ++handled;
        EXPECT_TRUE(
            phone.wait_for("/portmuxd.log", "pm_smd_dsr_event_hdlr event received", handled));
        expected += r.line;
        // The handler's "/dev/dun" write is its last step: wait for it when one is due.
        EXPECT_TRUE(eventually([&] { return phone.read("/dev/dun").size() >= expected.size(); }));
        EXPECT_EQ(phone.read("/dev/dun"), expected);
    }
}

TEST_F(RadioEvents, SuspendWithoutCallIsIgnored) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    EXPECT_EQ(sim("event suspend").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(
        phone.wait_for("/portmuxd.log", "Received suspend/ resume event but DUN is not up"));
    // PC data still flows.
    EXPECT_EQ(at("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
}

// ---- a dial-up call ----

class DunCall : public PhoneTest {
protected:
    PhoneOptions options() override {
        PhoneOptions o;
        o.args = {"--no-auto-events"}; // the test plays the radio's part step by step
        return o;
    }
};

TEST_F(DunCall, DialDataBothWaysSuspendResumeHangUp) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    EXPECT_EQ(printable(at("ATDT*99#\r")), printable("ATDT*99#\r\r\nCONNECT\r\n"));

    // The radio reports the call: broadcast, governor, modem-bound path.
    EXPECT_EQ(sim("event dun 1").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kConnected));
    EXPECT_TRUE(eventually([&] { return phone.read(kGovernor) == "performance\n"; }))
        << phone.read(kGovernor);

    // PC -> modem, byte for byte, also what would look like commands outside a call.
    EXPECT_EQ(sim("modem-data sink"), "OK modem-data=sink");
    const std::string up = call_data(200000);
    ASSERT_TRUE(pc.send(up));
    EXPECT_TRUE(eventually([&] {
        return field(sim("modem-stats"), "rx") == std::to_string(up.size());
    })) << sim("modem-stats");
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a(up));
    EXPECT_EQ(field(sim("modem-stats"), "rx-fnv"), hash);
    EXPECT_EQ(phone.count("/modem.log", "command \"ATZ\""), 0u);
    EXPECT_EQ(phone.count("/hubzynex.log", "SIGUSR1"), 0u);

    // modem -> PC, byte for byte.
    const size_t down = 300000;
    EXPECT_EQ(sim("modem-send-pattern " + std::to_string(down)), "OK queued 300000");
    std::string got = pc.read_exactly(down);
    ASSERT_EQ(got.size(), down);
    EXPECT_TRUE(got == pattern(down));

    // Suspend holds PC data back until resume.
    const std::string before = field(sim("modem-stats"), "rx");
    EXPECT_EQ(sim("event suspend").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "Received Suspend Event"));
    // The handler logs that line before it stores the suspension; the radio's events are handled
    // one after the other, so once the handler of a later event (a line change that only logs)
    // has run, the suspension is in force.
    const size_t line_events = phone.count("/portmuxd.log", "pm_smd_dsr_event_hdlr event received");
    EXPECT_EQ(sim("event line 5 1").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(
        phone.wait_for("/portmuxd.log", "pm_smd_dsr_event_hdlr event received", line_events + 1));
    ASSERT_TRUE(pc.send("held back"));
    EXPECT_FALSE(
        eventually([&] { return field(sim("modem-stats"), "rx") != before; }, phonetest::kQuietMs));
    EXPECT_EQ(sim("event resume").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(eventually([&] {
        return field(sim("modem-stats"), "rx") == std::to_string(up.size() + 9);
    })) << sim("modem-stats");
    std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a(up + "held back"));
    EXPECT_EQ(field(sim("modem-stats"), "rx-fnv"), hash);

    // Escape and hang up with the modem, then the radio reports the end of the call.
    EXPECT_EQ(printable(at("+++")), "\\r\\nOK\\r\\n");
    EXPECT_EQ(printable(at("ATH\r")), "ATH\\r\\r\\nOK\\r\\n");
    EXPECT_EQ(sim("event dun 0").compare(0, 8, "OK event"), 0);
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kDisconnected));
    EXPECT_TRUE(eventually([&] { return phone.read(kGovernor) == "conservative\n"; }))
        << phone.read(kGovernor);

    // Outside the call, commands are classified again.
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
    std::vector<std::string> oem = oem_requests();
    std::vector<std::string> calls;
    for (const std::string& l : oem)
        if (l.compare(0, 9, "broadcast") == 0)
            calls.push_back(l);
    EXPECT_EQ(calls, (std::vector<std::string>{kConnected, kDisconnected}));
}

TEST_F(DunCall, DialBlockedByPolicyOrLetThrough) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    struct Row {
        const char* allow_is; // "gsm.allowIS.set"
        const char* reply;
        bool blocked;
    };
    const Row rows[] = {
        {"true", "atdt0123\r\r\nERROR\r\n", true},
        {"TRUE", "atdt0123\r\r\nCONNECT\r\n", false}, // compared exactly
        {"false", "atdt0123\r\r\nCONNECT\r\n", false},
    };
    size_t blocked = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.allow_is);
        EXPECT_EQ(sim(std::string("prop gsm.allowIS.set ") + r.allow_is).compare(0, 2, "OK"), 0);
        EXPECT_EQ(printable(at("atdt0123\r")), printable(r.reply));
        blocked += r.blocked;
        // The broadcast goes out before the refusal; the radio journals it on its own time.
        if (r.blocked) {
            EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kBlocked, blocked));
        }
        EXPECT_EQ(phone.count("/radio.log", "oem " + kBlocked), blocked);
        if (!r.blocked) {
            EXPECT_EQ(sim("modem-hangup"), "OK call ended");
            EXPECT_EQ(printable(pc.read_until({"\r\nNO CARRIER\r\n"})), "\\r\\nNO CARRIER\\r\\n");
        }
    }
    // The blocked dial never reached the modem.
    EXPECT_EQ(phone.count("/modem.log", "dial 0123"), 2u);
}

// The dial gate reads the default connection's property 51 times, a second apart, and the test
// must clear it between two readings: at the usual time scale the whole gate lasts one second,
// which a loaded machine can miss. Here the gate lasts 25 s.
class DunCallLongGate : public DunCall {
    PhoneOptions options() override {
        PhoneOptions o = DunCall::options();
        o.time_scale = std::string("2"); // GCC 12 warns falsely (-Wrestrict) on the literal at -O3
        return o;
    }
};

TEST_F(DunCallLongGate, DialWaitsForTheDefaultDataConnection) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    EXPECT_EQ(sim("prop gsm.defaultpdpcontext.active true").compare(0, 2, "OK"), 0);
    ASSERT_TRUE(pc.send("ATDT*99#\r"));
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem " + kAttempted));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "Waiting for the Data Connection to be down"));
    EXPECT_EQ(phone.count("/modem.log", "dial"), 0u);
    EXPECT_EQ(sim("prop gsm.defaultpdpcontext.active false").compare(0, 2, "OK"), 0);
    EXPECT_EQ(printable(pc.read_until({"\r\nCONNECT\r\n"})),
              printable("ATDT*99#\r\r\nCONNECT\r\n"));
    EXPECT_EQ(phone.count("/portmuxd.log", "Data Connection is not yet down"), 0u);
}

TEST_F(DunCall, DialRefusedWhenTheDefaultConnectionStaysUp) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(sim("prop gsm.defaultpdpcontext.active true").compare(0, 2, "OK"), 0);
    EXPECT_EQ(printable(at("ATDT*99#\r")), printable("ATDT*99#\r\r\nERROR\r\n"));
    EXPECT_EQ(phone.count("/portmuxd.log", "Data Connection is not yet down"), 1u);
    EXPECT_EQ(phone.count("/modem.log", "dial"), 0u);
}

// ---- PC-sync ----

class PcSync : public PhoneTest {
protected:
    // The daemon signals the first process named "hubzynex" in its own process group (this
    // phone's): when the peer never connects, say which process that was.
    std::string peer_hint() {
        std::string log = phone.read("/portmuxd.log");
        size_t at = log.rfind("PID is ");
        std::string signalled =
            at == std::string::npos ? "none" : log.substr(at + 7, log.find('\n', at) - at - 7);
        return "the daemon signalled pid " + signalled + ", this phone's peer is pid " +
               phone.status("hubzynex-pid");
    }
    // Starts the exchange and checks one round trip through the peer.
    void start_and_relay() {
        ASSERT_TRUE(ready());
        ASSERT_TRUE(pc.send("AT+SYNCML=ZYNEXSTART\r"));
        ASSERT_TRUE(phone.wait_for("/hubzynex.log", "connected")) << peer_hint();
        ASSERT_TRUE(phone.wait_for("/portmuxd.log", "connection established!"));
        const std::string chunk("\x80\x00\x10sync-body\x01\x02\xff", 15);
        ASSERT_TRUE(pc.send(chunk));
        EXPECT_EQ(printable(pc.read_exactly(chunk.size())), printable(chunk));
        EXPECT_TRUE(phone.wait_for("/hubzynex.log", "relayed 15 bytes"));
    }
};

TEST_F(PcSync, PcEndsTheExchange) {
    start_and_relay();
    // The PC's disconnect request goes through; the peer's answer ends the connection.
    ASSERT_TRUE(pc.send(std::string("\x81\x00\x03", 3)));
    EXPECT_EQ(printable(pc.read_exactly(3)), "\\xa0\\x00\\x03");
    EXPECT_TRUE(phone.wait_for("/hubzynex.log", "SIGUSR2: exchange over"));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "hubzynex client socket closeing"));
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
}

// A PC-sync program ends one exchange and starts the next as soon as it has the peer's answer:
// each start gets its peer connection.
TEST_F(PcSync, PcEndsTheExchangeAndStartsTheNextAtOnce) {
    start_and_relay();
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pc.send(std::string("\x81\x00\x03", 3)));
        ASSERT_EQ(printable(pc.read_exactly(3)), "\\xa0\\x00\\x03");
        ASSERT_TRUE(pc.send("AT+SYNCML=ZYNEXSTART\r"));
        ASSERT_TRUE(phone.wait_for("/portmuxd.log", "connection established!", round + 1))
            << peer_hint();
        const std::string chunk = "round " + std::to_string(round);
        ASSERT_TRUE(pc.send(chunk));
        EXPECT_EQ(printable(pc.read_exactly(chunk.size())), printable(chunk));
    }
    EXPECT_EQ(phone.count("/portmuxd.log", "connection established when zynexstar"), 0u);
    EXPECT_EQ(phone.count("/hubzynex.log", "connected"), 4u);
}

TEST_F(PcSync, UsbSideEndsTheExchangeWhenNotConfigured) {
    start_and_relay();
    EXPECT_EQ(sim("usb-state USB_STATE_DISCONNECTED"), "OK usb-state=USB_STATE_DISCONNECTED");
    EXPECT_EQ(sim("poke-usb-status"), "OK poked");
    EXPECT_TRUE(phone.wait_for("/hubzynex.log", "disconnect request: answered"));
    EXPECT_TRUE(phone.wait_for("/hubzynex.log", "SIGUSR2: exchange over"));
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem usb-status 0"));
    EXPECT_EQ(printable(pc.read_exactly(3)), "\\xa0\\x00\\x03");
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
}

TEST_F(PcSync, UsbSideEndsTheExchangeWhenSwitchedAway) {
    start_and_relay();
    EXPECT_EQ(sim("switch MODEM"), "OK switch=MODEM");
    EXPECT_TRUE(phone.wait_for("/hubzynex.log", "disconnect request: answered"));
    EXPECT_TRUE(phone.wait_for("/hubzynex.log", "SIGUSR2: exchange over"));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "Set DATA_PATH_NOT_DEFINE"));
}

TEST_F(PcSync, NoPeerProcess) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(sim("hubzynex-stop"), "OK stopped");
    ASSERT_TRUE(pc.send("AT+SYNCML=ZYNEXSTART\r"));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "PID is minus 1"));
    // The path stays PC-sync for one chunk, which no peer takes: it is refused, so that the PC
    // is not left waiting; then commands work again.
    EXPECT_EQ(printable(at("AT+GMM\r")), printable("AT+GMM\r\r\nERROR\r\n"));
    EXPECT_TRUE(phone.wait_for("/portmuxd.log", "unexpect command"));
    EXPECT_EQ(pc.read_quiet(), "");
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
}

// ---- USB status reports ----

class UsbStatus : public PhoneTest {};

TEST_F(UsbStatus, ReportedOnceAfterStartAndOnEveryPoke) {
    ASSERT_TRUE(ready());
    EXPECT_TRUE(phone.wait_for("/radio.log", "oem usb-status"));
    EXPECT_EQ(oem_requests(), (std::vector<std::string>{"usb-status 1"}));
    struct Row {
        const char* switch_text;
        const char* state;
        const char* report;
    };
    const Row rows[] = {
        {"PDA", "USB_STATE_CONFIGURED", "usb-status 1"},
        {"PDA", "USB_STATE_DISCONNECTED", "usb-status 0"},
        {"PDA", "USB_STATE_CONFIGURED_NOT", "usb-status 1"}, // starts with the configured text
        {"PDA", "USB_STATE_", "usb-status 0"},
        {"MODEM", "USB_STATE_CONFIGURED", "usb-status 0"},
    };
    size_t reports = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.switch_text) + " " + r.state);
        EXPECT_EQ(sim(std::string("switch ") + r.switch_text).compare(0, 2, "OK"), 0);
        EXPECT_EQ(sim(std::string("usb-state ") + r.state).compare(0, 2, "OK"), 0);
        EXPECT_EQ(sim("poke-usb-status"), "OK poked");
        ++reports;
        ASSERT_TRUE(eventually([&] { return oem_requests().size() >= reports; }));
        EXPECT_EQ(oem_requests().back(), r.report);
    }
    EXPECT_EQ(oem_requests().size(), reports);
}

} // namespace
