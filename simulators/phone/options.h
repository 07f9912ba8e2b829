// Command line of phone-sim: what the phone is made of at start, and the text of --help.
#pragma once

#include "sandbox.h"

#include <string>
#include <vector>

namespace phonesim {

struct Options {
    SandboxOptions sandbox;
    bool keep = false;
    std::string daemon;
    bool no_daemon = false;
    std::string hubzynex;
    bool no_hubzynex = false;
    std::string time_scale = "1";
    bool unplugged = false;
    std::string modem_data = "echo", modem_data_command;
    bool modem_echo = true;
    bool auto_events = true;
    bool radio_absent = false, radio_refuse = false, modem_absent = false;
    bool quiet = false;
    bool no_stdin = false;
    // Download mode (--download-mode, or any --download-* option): a restart with the reason
    // "download" brings the phone back in download mode; without it, it is a restart like any
    // other. The program that plays it and how it appears to the PC:
    bool download_mode = false;
    std::string download_sim; // empty: the one found beside phone-sim
    std::string download_pit, download_wine_prefix;
    int download_com = 7;
    std::string scenario;
    std::string trace; // every byte on the PC's end of the cable, both ways // control commands run
                       // once the phone is up
};

// What the command line asks for.
struct CommandLine {
    enum class Action {
        Run,     // run the simulator with `options`
        Help,    // print the help and leave
        Control, // --ctl: send `control_command` to the simulator at `control_root`
        Fail,    // `error` says why (one line, without the program's name)
    };
    Action action = Action::Run;
    Options options;
    std::string control_root, control_command;
    std::string error;
};

// Reads the arguments (without the program's name) in order; the first of --help, --ctl or a
// mistake decides, and nothing after it is looked at.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Fills in the programs not named on the command line: the daemon from $PORTMUXD_BIN, else the
// one in the build tree or the install tree beside this program; the peer beside this program.
void resolve_programs(Options& opt);

// The help text up to the list of control commands, which follows it.
const char* usage_text();

} // namespace phonesim
