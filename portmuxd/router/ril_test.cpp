// Tests of the radio binding and the three unsolicited event handlers.
#include "router/ril.h"
#include "router/router_test_support.h"
#include "vndril_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using pmtest::FakeRadio;

// The file that the governor commands in ril.cpp write to, without the leading slash, because the
// tests look for it under the test root and not in the real /sys.
const char kGovernor[] = "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";

// What a chunk from the PC is routed by: the router state that the call events write.
struct CallState {
    // The members are filled by position, both in the expected rows and in the snapshot taken at
    // the broadcast, so a change in their order has to be made in those places too.
    int path, dun_path;
    bool connected, suspended;
    // Compares all four members, so one vector comparison checks the whole snapshot.
    bool operator==(const CallState&) const = default;
};
// Lets gtest print a mismatch as named values instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const CallState& s) {
    return out << "path " << s.path << ", dun path " << s.dun_path << ", connected " << s.connected
               << ", suspended " << s.suspended;
}

// Builds event payloads as the handlers decode them, in 32-bit host-order words, and calls the
// handlers directly. The client argument can be null because none of the three handlers uses it.
// Each helper returns the handler's own result, so a test can tell an event that was taken (1)
// from one that was ignored (0).
class RilTest : public pmtest::RouterTest {
protected:
    // One word: 1 means the call is up, and every other value ends it.
    static int modem_event(int32_t connect) {
        return pm_smd_modem_event_hdlr(nullptr, &connect, sizeof connect);
    }
    // Two words, the line number first and then its status. Only status 1 counts as on.
    static int line_event(int32_t line, int32_t status) {
        int32_t payload[2] = {line, status};
        return pm_smd_dsr_event_hdlr(nullptr, payload, sizeof payload);
    }
    // One word, with the sense reversed from what one might expect: 0 suspends and any other value
    // resumes. The handler looks at it only while dun_connected is set.
    static int ps_event(int32_t suspend) {
        return pm_smd_ps_status_event_hdlr(nullptr, &suspend, sizeof suspend);
    }
};

// Three refused attempts followed by one that succeeds make four Connect_RILD calls, well within
// RIL_CONNECT_ATTEMPTS.
TEST_F(RilTest, BindingSucceedsAfterRetries) {
    FakeRadio::set_connect_failures(3);
    EXPECT_EQ(pm_smd_ril_init(), 1);
    EXPECT_NE(ril_client.load(), nullptr);
    EXPECT_EQ(FakeRadio::connect_calls(), 4);
    using Reg = std::pair<unsigned, bool>;
    // The order matters here: the three event handlers are registered before connecting, and the
    // lost-connection handler only once the connection stands.
    EXPECT_EQ(
        FakeRadio::registrations(),
        (std::vector<Reg>{
            {11004, true}, {11011, true}, {11012, true}, {RIL_CLIENT_EVENT_DISCONNECTED, true}}));
    std::string l = log();
    // The attempt number in the log counts from 0, so three failures are logged as 0, 1 and 2.
    EXPECT_NE(l.find("[*] Connect_RILD() error -1 retrycount 0\n"), std::string::npos);
    EXPECT_NE(l.find("[*] Connect_RILD() error -1 retrycount 2\n"), std::string::npos);
    EXPECT_NE(l.find("[pm_smd_ril_init] successful \n"), std::string::npos);
}

// Each stage of pm_smd_ril_init undoes only what came before it: a failed open leaves nothing to
// undo, a failed registration closes the client, and a failed connect unregisters and then closes.
TEST_F(RilTest, BindingFailuresUndoWhatWasDone) {
    struct Case {
        const char* name;
        int open_ok, register_result, connect_result;
        int connect_calls, close_calls;
        size_t registrations; // null ones included
        bool client_left;
        const char* log_line;
    };
    // In the "connect" row all 50 attempts fail, and the 5 registrations are 3 handlers set plus 2
    // cleared. In the "register" row the count is 0 although one registration was tried, since the
    // fake does not record a refused one. The line expected for "connect" has no retry count: it
    // is the one logged after the loop gives up.
    const Case cases[] = {
        {"open", 0, 0, 0, 0, 0, 0, false, "[pm_smd_ril_init] pm_smd_ril_open_client failed\n"},
        {"register", 1, -1, 0, 0, 1, 0, false,
         "[pm_smd_ril_init] pm_smd_ril_register_UnSol_Hdlr failed\n"},
        {"connect", 1, 0, -2, 50, 1, 5, false, "[*] Connect_RILD() error -2\n"},
    };
    for (const auto& c : cases) {
        FakeRadio::reset();
        ril_client = nullptr;
        mark_log();
        // The results are, in order, those of open, register, connect, request and close.
        FakeRadio::set_results(c.open_ok, c.register_result, c.connect_result, 0, 0);
        EXPECT_EQ(pm_smd_ril_init(), 0) << c.name;
        EXPECT_EQ(FakeRadio::connect_calls(), c.connect_calls) << c.name;
        EXPECT_EQ(FakeRadio::close_calls(), c.close_calls) << c.name;
        auto regs = FakeRadio::registrations();
        EXPECT_EQ(regs.size(), c.registrations) << c.name;
        EXPECT_EQ(ril_client.load() != nullptr, c.client_left) << c.name;
        EXPECT_NE(log().find(c.log_line), std::string::npos) << c.name;
        if (c.registrations == 5) {
            // The unregistration removes 11004 and 11011 only.
            EXPECT_EQ(regs[3], std::make_pair(11004u, false));
            EXPECT_EQ(regs[4], std::make_pair(11011u, false));
        }
    }
}

// The handle is cleared only after the library has closed the client, so a failed close can be
// tried again with the same handle, as the second call does here.
TEST_F(RilTest, CloseFailureKeepsTheHandle) {
    static int handle;
    ril_client = &handle;
    FakeRadio::set_results(1, 0, 0, 0, -1);
    EXPECT_EQ(pm_smd_ril_close_client(), 0);
    EXPECT_EQ(ril_client.load(), &handle);
    FakeRadio::set_results(1, 0, 0, 0, 0);
    EXPECT_EQ(pm_smd_ril_close_client(), 1);
    EXPECT_EQ(ril_client.load(), nullptr);
}

// A connect takes over the data path whatever it was, here from PC sync. An end moves the data
// path only if it is on the modem, but resets the call's path in every case. The last row shows
// that a payload of 2 is an end as well, not a second kind of connect.
TEST_F(RilTest, CallStateEvents) {
    struct Case {
        int path_before;
        int32_t payload;
        int path_after;
        int dun_path_after;
        bool connected_after;
        const char* broadcast;
        const char* governor;
    };
    const Case cases[] = {
        {DATA_PATH_PC_SYNC, 1, DATA_PATH_SMD, DATA_PATH_SMD, true,
         "broadcast -a android.net.action.DUN_CONNECTED", "performance\n"},
        {DATA_PATH_SMD, 0, DATA_PATH_DEFAULT, DATA_PATH_DEFAULT, false,
         "broadcast -a android.net.action.DUN_DISCONNECTED", "conservative\n"},
        // Not on the modem path (a PC-sync end or a command reset it): the path stays, but the
        // call is over, so its dun path goes back to the default all the same.
        {DATA_PATH_PM_DEVICE_MANAGER, 0, DATA_PATH_PM_DEVICE_MANAGER, DATA_PATH_DEFAULT, false,
         "broadcast -a android.net.action.DUN_DISCONNECTED", "conservative\n"},
        {DATA_PATH_DEFAULT, 0, DATA_PATH_DEFAULT, DATA_PATH_DEFAULT, false,
         "broadcast -a android.net.action.DUN_DISCONNECTED", "conservative\n"},
        {DATA_PATH_SMD, 2, DATA_PATH_DEFAULT, DATA_PATH_DEFAULT, false,
         "broadcast -a android.net.action.DUN_DISCONNECTED", "conservative\n"},
    };
    for (const auto& c : cases) {
        FakeRadio::reset();
        data_path = c.path_before;
        // The call's path starts on the modem in each row, and the connected flag starts as the
        // opposite of what is expected, so the checks on an end cannot pass on values that were
        // merely left alone.
        dun_path = DATA_PATH_SMD;
        dun_connected = !c.connected_after;
        EXPECT_EQ(modem_event(c.payload), 1);
        EXPECT_EQ(data_path.load(), c.path_after) << c.payload;
        EXPECT_EQ(dun_path.load(), c.dun_path_after) << c.payload;
        EXPECT_EQ(dun_connected.load(), c.connected_after) << c.payload;
        // Comparing with a one-element list also proves that an event sends exactly one broadcast.
        EXPECT_EQ(FakeRadio::requests(),
                  std::vector<std::string>{pmtest::broadcast_request(c.broadcast)});
        EXPECT_EQ(read_file(kGovernor), c.governor);
    }
    // One command for each row, in row order: one connect, then four ends. The record builds up
    // over the whole loop.
    EXPECT_EQ(read_file("shell-commands"),
              "echo \"performance\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor\n"
              "echo \"conservative\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor\n"
              "echo \"conservative\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor\n"
              "echo \"conservative\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor\n"
              "echo \"conservative\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor\n");
}

// The call's new state is in force before anything slow is done: at the broadcast (and so at
// the governor switch, which follows it), a chunk from the PC is already routed by it.
TEST_F(RilTest, CallStateIsInForceBeforeTheBroadcastAndTheGovernor) {
    struct Case {
        const char* name;
        int path_before;
        int32_t payload;
        CallState at_broadcast;
        const char* governor_after;
    };
    const Case cases[] = {
        {"connected",
         DATA_PATH_DEFAULT,
         1,
         {DATA_PATH_SMD, DATA_PATH_SMD, true, false},
         "performance\n"},
        {"ended on the modem path",
         DATA_PATH_SMD,
         0,
         {DATA_PATH_DEFAULT, DATA_PATH_DEFAULT, false, false},
         "conservative\n"},
        {"ended while a command was answered",
         DATA_PATH_PM_DEVICE_MANAGER,
         0,
         {DATA_PATH_PM_DEVICE_MANAGER, DATA_PATH_DEFAULT, false, false},
         "conservative\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A value that neither command writes, so finding it during the broadcast proves that the
        // governor has not been switched yet.
        write_file(kGovernor, "ondemand\n");
        bool ending = c.payload != 1;
        data_path = c.path_before;
        dun_path = ending ? DATA_PATH_SMD : DATA_PATH_DEFAULT;
        dun_connected = ending;
        modem_suspended = false;
        std::vector<CallState> seen;
        std::vector<std::string> governor_seen;
        // Runs while the handler is still inside its broadcast request, which makes it a snapshot
        // of what a chunk would be routed by at that moment.
        FakeRadio::on_request([&](const std::string&) {
            seen.push_back({data_path, dun_path, dun_connected, modem_suspended});
            governor_seen.push_back(read_file(kGovernor));
        });
        EXPECT_EQ(modem_event(c.payload), 1);
        // The callback refers to vectors local to this pass of the loop, so it must be removed
        // before they go away.
        FakeRadio::on_request(nullptr);
        EXPECT_EQ(seen, std::vector<CallState>{c.at_broadcast});
        // The broadcast still comes first, then the governor.
        EXPECT_EQ(governor_seen, std::vector<std::string>{"ondemand\n"});
        EXPECT_EQ(read_file(kGovernor), c.governor_after);
    }
}

// A call event that comes while the USB monitor handles a chunk is not undone by the monitor's
// store of the path after that chunk.
TEST_F(RilTest, CallEventWhileAChunkIsHandledIsKept) {
    struct Case {
        const char* name;
        int handled;   // the path the monitor handles the chunk on
        int call_path; // dun_path when the chunk came
        int32_t event; // -1: none; else the call-state payload that comes meanwhile
        int path_after;
    };
    // A chunk's path is temporary: afterwards it falls back to the modem if a call is up, else to
    // the default. In "a dial, then the call connects" the event stores the same path that the
    // chunk was handled on, so no change can be seen in data_path; the result is still the modem
    // path, because dun_path has moved there meanwhile.
    const Case cases[] = {
        {"call data, then the call ends", DATA_PATH_SMD, DATA_PATH_SMD, 0, DATA_PATH_DEFAULT},
        {"call data", DATA_PATH_SMD, DATA_PATH_SMD, -1, DATA_PATH_SMD},
        {"a dial, then the call connects", DATA_PATH_SMD, DATA_PATH_DEFAULT, 1, DATA_PATH_SMD},
        {"a modem command", DATA_PATH_SMD, DATA_PATH_DEFAULT, -1, DATA_PATH_DEFAULT},
        {"a character, then the call connects", DATA_PATH_CHAR_MODEM, DATA_PATH_DEFAULT, 1,
         DATA_PATH_SMD},
        {"a command, then the call connects", DATA_PATH_PM_DEVICE_MANAGER, DATA_PATH_DEFAULT, 1,
         DATA_PATH_SMD},
        {"a command", DATA_PATH_PM_DEVICE_MANAGER, DATA_PATH_DEFAULT, -1, DATA_PATH_DEFAULT},
        {"a refused dial, then the call connects", DATA_PATH_BLOCKED, DATA_PATH_DEFAULT, 1,
         DATA_PATH_SMD},
        {"a dropped chunk, then the call connects", DATA_PATH_NOT_DEFINE, DATA_PATH_DEFAULT, 1,
         DATA_PATH_SMD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data_path = c.handled;
        dun_path = c.call_path;
        dun_connected = c.call_path == DATA_PATH_SMD;
        if (c.event >= 0) {
            EXPECT_EQ(modem_event(c.event), 1);
        }
        // Must be worked out before the next call, which may itself store data_path. The call
        // returns 0 when an event had already changed the path and 1 when it had not.
        bool kept = data_path != c.handled;
        EXPECT_EQ(pm_data_path_after_chunk(c.handled), kept ? 0 : 1);
        EXPECT_EQ(data_path.load(), c.path_after);
    }
}

// The governor is switched only after a broadcast that succeeded; on failure no shell command is
// run at all. The call state was stored before the broadcast, so the call still counts as
// connected.
TEST_F(RilTest, FailedBroadcastLeavesTheGovernor) {
    write_file(kGovernor, "ondemand\n");
    // The 3 is the result of the broadcast request; any nonzero result, not just a negative one,
    // is a failure.
    FakeRadio::set_results(1, 0, 0, 3, 0);
    EXPECT_EQ(modem_event(1), 1);
    EXPECT_EQ(read_file(kGovernor), "ondemand\n");
    EXPECT_FALSE(exists("shell-commands"));
    EXPECT_NE(log().find("InvokeOemRequestHookRaw broadcast fail 3\n"), std::string::npos);
    EXPECT_EQ(data_path.load(), DATA_PATH_SMD);
}

TEST_F(RilTest, GovernorCommandFailingInTheShellIsNotAShellError) {
    fs::remove_all(root_ / "sys/devices/system/cpu"); // the redirection cannot be written
    EXPECT_EQ(modem_event(1), 1);
    // The shell ran and its command failed (status 1, not a negative result): nothing logged.
    EXPECT_EQ(log().find("-----> Cpufreq MAX Setting Failed...!!!"), std::string::npos);
    // The command did reach the shell, so the missing log line is not due to the governor step
    // being skipped.
    EXPECT_NE(read_file("shell-commands").find("performance"), std::string::npos);
}

TEST_F(RilTest, ModemLineEvents) {
    write_file("dev/dun", "");
    struct Case {
        int32_t line, status;
        const char* written; // appended to /dev/dun
        const char* logged;
    };
    const Case cases[] = {
        {4, 1, "2\n", "DSR pinstatus is ON \n"},
        {4, 2, "0\n", "DSR pinstatus is OFF \n"},
        {3, 1, "1\n", "DCD pinstatus is ON \n"},
        {3, 0, "0\n", "DCD pinstatus is OFF \n"},
        {6, 1, "8\n", "RI pinstatus is ON \n"},
        {6, -1, "0\n", "RI pinstatus is OFF \n"},
        {5, 1, "", "[*] pm_smd_dsr_event_hdlr event received  is received \n"},
    };
    for (const auto& c : cases) {
        std::string before = read_file("dev/dun");
        mark_log();
        EXPECT_EQ(line_event(c.line, c.status), 1);
        EXPECT_EQ(read_file("dev/dun"), before + c.written) << c.line << "/" << c.status;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.line << "/" << c.status;
    }
}

// The line event returns 1 although setting the pin status failed, since the handler does not pass
// that result on. One direct call and one event make the two logged errors.
TEST_F(RilTest, MissingDunDeviceIsOnlyLogged) {
    EXPECT_EQ(pm_dun_set_pin_status(2), -5);
    EXPECT_EQ(line_event(4, 1), 1);
    EXPECT_EQ(pmtest::count_of(log(), "ioctl error\n"), 2);
    EXPECT_FALSE(exists("dev/dun"));
}

TEST_F(RilTest, PacketServiceEventsOnlyDuringACall) {
    struct Step {
        bool connected;
        int32_t payload;
        int result;
        bool suspended_after;
    };
    // The steps depend on each other, as the suspend flag carries over from one to the next. In
    // the last one a payload of 1 would resume, but with no call up the flag stays true from the
    // step before.
    const Step steps[] = {
        {false, 0, 0, false},                      // no call: ignored
        {true, 0, 1, true},                        // suspend
        {true, 0, 1, true},   {true, 7, 1, false}, // any other value resumes
        {true, 0, 1, true},   {false, 1, 0, true}, // no call: the flag is not touched
    };
    for (const auto& s : steps) {
        // Set directly rather than by a call event, because a real end of call would clear the
        // suspend flag and the last step could not show that it is left untouched.
        dun_connected = s.connected;
        EXPECT_EQ(ps_event(s.payload), s.result);
        EXPECT_EQ(modem_suspended.load(), s.suspended_after);
    }
}

// Once the call is down, resume events are ignored, so a suspend that outlived it could not be
// lifted until the next call. The end of the call therefore has to clear it. The connect comes
// first because the suspend would be ignored without it.
TEST_F(RilTest, CallEndClearsASuspendLeftOver) {
    EXPECT_EQ(modem_event(1), 1);
    EXPECT_EQ(ps_event(0), 1);
    EXPECT_TRUE(modem_suspended.load());
    EXPECT_EQ(modem_event(0), 1);
    EXPECT_FALSE(modem_suspended.load());
    EXPECT_FALSE(dun_connected.load());
}

} // namespace
