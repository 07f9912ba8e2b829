// Tests of phone-sim's command line: where each option lands, and which argument decides when
// the line asks to leave early or is wrong.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using phonesim::CommandLine;
using phonesim::parse_command_line;
using Action = CommandLine::Action;

// An empty argument list has to give Run with each default in place. The ASSERT ends the test on
// another action, so the field checks below don't add noise about options that were never settled.
TEST(CommandLine, DefaultsWithoutArguments) {
    CommandLine cl = parse_command_line({});
    ASSERT_EQ(cl.action, Action::Run);
    const phonesim::Options& o = cl.options;
    EXPECT_TRUE(o.sandbox.root.empty());
    EXPECT_EQ(o.sandbox.usb_sel, "PDA");
    EXPECT_EQ(o.sandbox.usb_state, "USB_STATE_CONFIGURED");
    EXPECT_TRUE(o.daemon.empty());
    EXPECT_TRUE(o.hubzynex.empty());
    // The scale is kept as the text given, not as a number, which is why it is compared with a
    // string here and with "2.5" in the next test.
    EXPECT_EQ(o.time_scale, "1");
    EXPECT_EQ(o.modem_data, "echo");
    // These two start out true, and their command line options are the --no- forms that clear
    // them.
    EXPECT_TRUE(o.modem_echo);
    EXPECT_TRUE(o.auto_events);
    // The flags are joined with ||, so one that is wrongly set fails the line, but the message
    // doesn't tell which.
    EXPECT_FALSE(o.keep || o.no_daemon || o.no_hubzynex || o.unplugged || o.quiet || o.no_stdin);
    EXPECT_FALSE(o.radio_absent || o.radio_refuse || o.modem_absent);
    EXPECT_FALSE(o.sandbox.no_dun || o.sandbox.no_usb_sel);
    EXPECT_TRUE(o.sandbox.props.empty());
}

// One long line sets nearly everything at once, which also shows that options don't cancel each
// other: --daemon D and --no-daemon are both kept, and so are --hubzynex H and --no-hubzynex.
TEST(CommandLine, EveryOptionLandsInItsField) {
    CommandLine cl = parse_command_line({
        "--root",
        "R",
        "--keep",
        "--daemon",
        "D",
        "--no-daemon",
        "--hubzynex",
        "H",
        "--no-hubzynex",
        "--time-scale",
        "2.5",
        "--prop",
        "a.b=x=y\\x41",
        "--unset-prop",
        "c.d",
        "--prop",
        "a.b=2",
        "--switch",
        "MODEM",
        "--usb-state",
        "USB_STATE_NONE",
        "--unplugged",
        "--imei",
        "123",
        "--pn",
        "PN9",
        "--modem-data",
        "sink",
        "--no-modem-echo",
        "--no-auto-events",
        "--fault",
        "radio-absent",
        "--fault",
        "radio-refuse",
        "--fault",
        "modem-absent",
        "--fault",
        "no-dun",
        "--fault",
        "no-usb-sel",
        "--quiet",
        "--no-stdin",
    });
    // Streams the parser's own message, so a rejected argument is named when the test stops here.
    ASSERT_EQ(cl.action, Action::Run) << cl.error;
    const phonesim::Options& o = cl.options;
    EXPECT_EQ(o.sandbox.root, "R");
    EXPECT_TRUE(o.keep);
    EXPECT_EQ(o.daemon, "D");
    EXPECT_TRUE(o.no_daemon);
    EXPECT_EQ(o.hubzynex, "H");
    EXPECT_TRUE(o.no_hubzynex);
    EXPECT_EQ(o.time_scale, "2.5");
    // In order, repeated names kept; the value is everything after the first '=', unescaped.
    using Prop = std::pair<std::string, std::optional<std::string>>;
    // The first argument reads a.b=x=y\x41. It splits at the first '=' into a.b and x=y\x41, and
    // \x41 becomes A, giving x=yA. Unsetting c.d is recorded as an entry without a value, and the
    // second a.b is appended, not merged into the first.
    std::vector<Prop> props{{"a.b", "x=yA"}, {"c.d", std::nullopt}, {"a.b", "2"}};
    EXPECT_EQ(o.sandbox.props, props);
    EXPECT_EQ(o.sandbox.usb_sel, "MODEM");
    EXPECT_EQ(o.sandbox.usb_state, "USB_STATE_NONE");
    EXPECT_TRUE(o.unplugged);
    EXPECT_EQ(o.sandbox.imei, "123");
    EXPECT_EQ(o.sandbox.pn, "PN9");
    EXPECT_EQ(o.modem_data, "sink");
    // Both were true by default, so false here proves that the options took effect.
    EXPECT_FALSE(o.modem_echo);
    EXPECT_FALSE(o.auto_events);
    // Five separate --fault arguments were given; joining the flags with && shows that they add up
    // and that a later one doesn't replace an earlier one.
    EXPECT_TRUE(o.radio_absent && o.radio_refuse && o.modem_absent);
    EXPECT_TRUE(o.sandbox.no_dun && o.sandbox.no_usb_sel);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.no_stdin);
}

// Each row is a complete command line with the action, error and control fields it must give. The
// pair --help --bogus and --bogus --help shows the rule: the same two arguments give Help or Fail
// depending on which comes first.
TEST(CommandLine, TheFirstDecidingArgumentWins) {
    struct Row {
        std::vector<std::string> args;
        Action action;
        std::string error;
        // Empty in each row that isn't Control. That includes --ctl R without a command, where a
        // root was given but the line fails.
        std::string root, command; // --ctl
    };
    // Number rows sit at the edges of their ranges: a time scale of 1 passes and 0.5 fails, COM
    // 255 passes and 0 fails. Trailing text such as 2x or 7x is refused, not cut off. The mode
    // "command" is a valid word for --modem-data but still fails unless --modem-data-command comes
    // with it.
    const Row rows[] = {
        {{"--help", "--bogus"}, Action::Help, "", "", ""},
        {{"-h"}, Action::Help, "", "", ""},
        {{"--bogus", "--help"}, Action::Fail, "unknown option --bogus (see --help)", "", ""},
        {{"--keep", "keep"}, Action::Fail, "unknown option keep (see --help)", "", ""},
        {{"--ctl", "R", "event", "dun", "1"}, Action::Control, "", "R", "event dun 1"},
        // Everything after the root is the command, options included.
        {{"--quiet", "--ctl", "R", "status", "--help"}, Action::Control, "", "R", "status --help"},
        {{"--ctl", "R"}, Action::Fail, "usage: --ctl ROOT COMMAND [ARGS...]", "", ""},
        {{"--ctl"}, Action::Fail, "usage: --ctl ROOT COMMAND [ARGS...]", "", ""},
        {{"--fault", "radio-absent", "--bogus", "--ctl", "R", "status"},
         Action::Fail,
         "unknown option --bogus (see --help)",
         "",
         ""},
        {{"--time-scale", "1"}, Action::Run, "", "", ""},
        {{"--time-scale", "0.5"}, Action::Fail, "--time-scale needs a number >= 1", "", ""},
        {{"--time-scale", "2x"}, Action::Fail, "--time-scale needs a number >= 1", "", ""},
        {{"--time-scale", "nan"}, Action::Fail, "--time-scale needs a number >= 1", "", ""},
        {{"--time-scale", ""}, Action::Fail, "--time-scale needs a number >= 1", "", ""},
        {{"--prop", "=v"}, Action::Fail, "--prop needs NAME=VALUE", "", ""},
        {{"--prop", "name"}, Action::Fail, "--prop needs NAME=VALUE", "", ""},
        {{"--prop", "a=\\q"}, Action::Fail, "bad escape in --prop a=\\q", "", ""},
        {{"--prop", "a="}, Action::Run, "", "", ""},
        {{"--modem-data", "loop"}, Action::Fail, "--modem-data echo|sink|pty|command", "", ""},
        {{"--modem-data", "command"},
         Action::Fail,
         "--modem-data command needs --modem-data-command CMD",
         "",
         ""},
        {{"--modem-data", "command", "--modem-data-command", "cat"}, Action::Run, "", "", ""},
        {{"--download-com", "0"}, Action::Fail, "--download-com needs a number 1..255", "", ""},
        {{"--download-com", "7x"}, Action::Fail, "--download-com needs a number 1..255", "", ""},
        {{"--download-com", "255"}, Action::Run, "", "", ""},
        {{"--download-mode"}, Action::Run, "", "", ""},
        {{"--owner", "4242"}, Action::Run, "", "", ""},
        {{"--owner", "4242:4343"}, Action::Run, "", "", ""},
        {{"--owner", "-1"}, Action::Fail, "--owner needs UID or UID:GID", "", ""},
        {{"--owner", "42:"}, Action::Fail, "--owner needs UID or UID:GID", "", ""},
        {{"--owner", "42x"}, Action::Fail, "--owner needs UID or UID:GID", "", ""},
        {{"--owner", "nobody"}, Action::Fail, "--owner needs UID or UID:GID", "", ""},
        {{"--fault", "radio-gone"}, Action::Fail, "unknown fault radio-gone", "", ""},
    };
    for (const Row& r : rows) {
        // The expectations below are shared by all rows, so the joined arguments are what
        // identifies the failing one.
        std::string shown;
        for (const std::string& a : r.args)
            shown += " " + a;
        CommandLine cl = parse_command_line(r.args);
        EXPECT_EQ(cl.action, r.action) << shown;
        // Checked for successful rows too, where the error must be empty.
        EXPECT_EQ(cl.error, r.error) << shown;
        EXPECT_EQ(cl.control_root, r.root) << shown;
        EXPECT_EQ(cl.control_command, r.command) << shown;
    }
}

// Covers both ends of the rule for options that take a value: with nothing after the name the line
// fails, and with something after it that argument is consumed whatever it looks like.
TEST(CommandLine, AValueIsNeverTakenFromBeyondTheEnd) {
    const char* const with_value[] = {"--root", "--daemon",     "--hubzynex",   "--time-scale",
                                      "--prop", "--unset-prop", "--switch",     "--usb-state",
                                      "--imei", "--pn",         "--modem-data", "--fault"};
    for (const char* name : with_value) {
        // The flag in front makes the name the last of two arguments, so the parser has to notice
        // the end of the list after it has already moved on.
        CommandLine cl = parse_command_line({"--keep", name});
        EXPECT_EQ(cl.action, Action::Fail) << name;
        EXPECT_EQ(cl.error, std::string(name) + " needs a value");
        // The next argument is the value, even when it looks like an option.
        cl = parse_command_line({name, "--help"});
        // Only Help is ruled out, because the outcome differs by option: --time-scale refuses the
        // text --help as it isn't a number, while an option taking free text may accept it.
        EXPECT_NE(cl.action, Action::Help) << name;
    }
}

} // namespace
