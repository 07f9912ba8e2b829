// Tests of the control command table: how a line finds its command, the answers to wrong
// arities and unknown words, and the handlers that only change a part's setting. The simulator
// is made but never run, so no command here may reach the sandbox or a process.
#include "control.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using phonesim::Command;
using phonesim::commands;
using phonesim::execute;

// GoogleTest builds a new object of this class for each TEST_F, so settings left behind by one
// test, such as modem-data=sink, are gone in the next. Within one test the commands share a
// simulator and see each other's effects.
class ControlCommands : public ::testing::Test {
protected:
    phonesim::Simulator sim_{phonesim::Options{}};
};

// Walks the table itself without executing anything, so a row that breaks a rule is reported by
// name even if no line in the other tests uses it.
TEST_F(ControlCommands, EachRowIsWellFormed) {
    std::set<std::string> seen;
    for (const Command& c : commands()) {
        const std::string name = c.name;
        // insert(...).second is false when the name is already in the set, which is how a second
        // row with the same name is caught.
        EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
        // With min_args above max_args no number of arguments could satisfy the row.
        EXPECT_LE(c.min_args, c.max_args) << name;
        // Compares only the first name.size() characters of the usage text, so "switch
        // PDA|MODEM|TEXT" passes for switch. A usage text shorter than the name fails as well.
        EXPECT_EQ(std::string(c.usage).compare(0, name.size(), name), 0) << name;
        EXPECT_NE(std::string(c.help), "") << name;
    }
    // The one command without a handler is the one the control socket serves itself.
    for (const Command& c : commands())
        EXPECT_EQ(c.run == nullptr, std::string(c.name) == "daemon-wait") << c.name;
}

// The lines run in order against one simulator, so a new row that changes a setting affects the
// rows below it. The "modem-data command" row, for one, needs that no modem-data-command has been
// set before it.
TEST_F(ControlCommands, LinesFindTheirAnswers) {
    struct Row {
        const char* line;
        std::string answer;
    };
    // Compared as a whole, names and order included, so a help answer that gains, loses or moves a
    // name fails until this text follows.
    const std::string help =
        "OK commands: help status usb-unplug usb-plug switch usb-state poke-usb-status event "
        "radio-refuse radio-drop modem-eod modem-hangup modem-send modem-send-pattern modem-data "
        "modem-data-command modem-echo modem-stats modem-reset-stats modem-reply modem-fail "
        "modem-delay modem-table "
        "modem-clear auto-events prop prop-unset daemon-start "
        "daemon-stop daemon-signal daemon-wait hubzynex-start hubzynex-stop download-leave quit";
    const Row rows[] = {
        // Nothing to answer.
        {"", ""},
        {"  \t ", ""},
        {"\r\n", ""},
        {"# a note", ""},
        {"#status", ""},
        {"help", help},
        {"help\r\n", help},
        {"  help  ", help},
        {"HELP", "ERR unknown command HELP (try help)"},
        {"frobnicate 1 2", "ERR unknown command frobnicate (try help)"},
        // Arity, checked before any handler runs.
        {"help me", "ERR usage: help"},
        {"switch", "ERR usage: switch PDA|MODEM|TEXT"},
        {"switch PDA MODEM", "ERR usage: switch PDA|MODEM|TEXT"},
        {"prop", "ERR usage: prop NAME [VALUE]"},
        {"prop a b c", "ERR usage: prop NAME [VALUE]"},
        {"event", "ERR usage: event dun 0|1 | event line 3|4|6 STATUS | event suspend | "
                  "event resume | event raw ID [INT...]"},
        {"event raw 1 2 3 4 5 6 7 8 9", "ERR usage: event dun 0|1 | event line 3|4|6 STATUS | "
                                        "event suspend | event resume | event raw ID [INT...]"},
        {"modem-send-pattern", "ERR usage: modem-send-pattern COUNT [DATAGRAM]"},
        {"daemon-wait", "ERR usage: daemon-wait MS"},
        {"daemon-wait 100", "ERR daemon-wait only works on the control socket"},
        // Handlers that refuse their arguments.
        {"event line 3", "ERR usage: event dun 0|1 | event line LINE STATUS | event suspend | "
                         "event resume | event raw ID [INT...]"},
        {"event suspend now", "ERR usage: event dun 0|1 | event line LINE STATUS | event suspend "
                              "| event resume | event raw ID [INT...]"},
        {"event raw x", "ERR bad event id"},
        {"event raw 11004 1x", "ERR bad value"},
        {"event dun one", "ERR bad value"},
        {"event line 3 99999999999", "ERR bad value"},
        {"event raw 0x2afc 1", "ERR no radio client connected"},
        {"event resume", "ERR no radio client connected"},
        {"radio-refuse yes", "ERR usage: radio-refuse on|off"},
        {"modem-echo 1", "ERR usage: modem-echo on|off"},
        {"auto-events true", "ERR usage: auto-events on|off"},
        {"modem-data loop", "ERR usage: modem-data echo|sink|pty|command"},
        {"modem-data command", "ERR modem-data command needs a modem-data-command first"},
        {"modem-send \\q", "ERR bad escape"},
        {"modem-send-pattern -1", "ERR usage: modem-send-pattern COUNT [DATAGRAM 1..65536]"},
        {"modem-send-pattern 10 0", "ERR usage: modem-send-pattern COUNT [DATAGRAM 1..65536]"},
        {"modem-send-pattern 10 65537", "ERR usage: modem-send-pattern COUNT [DATAGRAM 1..65536]"},
        {"modem-hangup", "ERR no call"},
        {"modem-reply +CSQ", "ERR usage: modem-reply COMMAND REPLY"},
        {"modem-reply +CSQ \\q", "ERR bad escape"},
        {"modem-fail +CSQ cme", "ERR usage: modem-fail COMMAND [error | cme N | cms N]"},
        {"modem-fail +CSQ cme x", "ERR usage: modem-fail COMMAND [error | cme N | cms N]"},
        {"modem-fail +CSQ boom", "ERR usage: modem-fail COMMAND [error | cme N | cms N]"},
        {"modem-fail +CSQ cme 1000", "ERR usage: modem-fail COMMAND [error | cme N | cms N]"},
        {"modem-delay +CSQ soon", "ERR usage: modem-delay COMMAND MS"},
        {"modem-delay +CSQ 600001", "ERR usage: modem-delay COMMAND MS"},
        {"modem-table /nonexistent/table", "ERR cannot read the modem table /nonexistent/table"},
        {"daemon-signal BOOM", "ERR unknown signal BOOM"},
        {"daemon-signal term", "ERR unknown signal term"},
        {"daemon-signal SIGTERM", "ERR daemon not running"},
        {"daemon-signal USR1", "ERR daemon not running"},
        {"daemon-stop", "ERR not running"},
        {"download-leave", "ERR not in download mode"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row; the
    // quoted line tells the rows apart.
    for (const Row& r : rows)
        EXPECT_EQ(execute(sim_, r.line), r.answer) << '"' << r.line << '"';
}

// Sets values through the text commands and reads them back from the part concerned, not just from
// the answer. The order matters: the statistics check relies on the sink, echo and auto-events
// lines above it.
TEST_F(ControlCommands, SettingsReachTheirParts) {
    EXPECT_EQ(execute(sim_, "radio-refuse on"), "OK radio-refuse=on");
    EXPECT_TRUE(sim_.radio().refusing());
    EXPECT_EQ(execute(sim_, "radio-refuse off"), "OK radio-refuse=off");
    EXPECT_FALSE(sim_.radio().refusing());
    EXPECT_EQ(execute(sim_, "auto-events off"), "OK auto-events=off");
    EXPECT_FALSE(sim_.modem().auto_events());
    EXPECT_EQ(execute(sim_, "auto-events on"), "OK auto-events=on");
    EXPECT_TRUE(sim_.modem().auto_events());
    EXPECT_EQ(execute(sim_, "modem-data sink"), "OK modem-data=sink");
    EXPECT_EQ(execute(sim_, "modem-echo off"), "OK modem-echo=off");
    // Only the settings are matched, since the counters around them are not the point here. The
    // spaces at both ends make each value match whole, so "auto-events=on" must be followed by the
    // next field.
    const std::string stats = execute(sim_, "modem-stats");
    EXPECT_NE(stats.find(" data=sink echo=off auto-events=on "), std::string::npos) << stats;
    // The doubled backslash puts the two characters \n on the command line. The handler turns them
    // into a line break in the modem's reply, and its own answer shows them escaped again.
    EXPECT_EQ(execute(sim_, "modem-reply +CSQ +CSQ: 1,99\\n+X: 2"),
              "OK +CSQ answers +CSQ: 1,99\\n+X: 2");
    // Asking the interpreter directly bypasses the modem's echo and its transmit thread, so the
    // bytes are the bare answer: each reply line in CR LF, then the final OK.
    EXPECT_EQ(sim_.modem().interpreter().line("AT+CSQ").bytes,
              "\r\n+CSQ: 1,99\r\n+X: 2\r\n\r\nOK\r\n");
    // The failure takes the place of the reply set for the same command just above. AT+CMEE=1 on
    // the same line selects numeric error codes, so the answer is +CME ERROR: 30 with no OK.
    EXPECT_EQ(execute(sim_, "modem-fail +CSQ cme 30"), "OK +CSQ fails with cme 30");
    EXPECT_EQ(sim_.modem().interpreter().line("AT+CMEE=1;+CSQ").bytes, "\r\n+CME ERROR: 30\r\n");
    // The interpreter only reports the delay in its answer; the waiting is done by the modem, so
    // this test does not sleep.
    EXPECT_EQ(execute(sim_, "modem-delay +CGMI 40"), "OK +CGMI answers after 40 ms");
    EXPECT_EQ(sim_.modem().interpreter().line("AT+CGMI").delay_ms, 40);
    // After the clearing, +CSQ gives 23,99 again and no longer the 1,99 or the error set above.
    EXPECT_EQ(execute(sim_, "modem-clear"), "OK overrides cleared");
    EXPECT_EQ(sim_.modem().interpreter().line("AT+CSQ").bytes, "\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
    EXPECT_EQ(execute(sim_, "quit"), "OK bye");
}

} // namespace
