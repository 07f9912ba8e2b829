// phone-sim: the phone around portmuxd, so that the daemon runs for real on a Linux PC and PC
// software can be written against it. See `phone-sim --help`.
#include "control.h"
#include "options.h"
#include "simulator.h"

#include <cstdio>
#include <string>
#include <vector>

namespace phonesim {
namespace {

void print_help() {
    std::fputs(usage_text(), stdout);
    for (const Command& c : commands())
        std::printf("  %-38s %s\n", c.usage, c.help);
}

int main_impl(int argc, char** argv) {
    CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (cl.action) {
    case CommandLine::Action::Help:
        print_help();
        return 0;
    case CommandLine::Action::Control:
        return control_client(cl.control_root, cl.control_command);
    case CommandLine::Action::Fail:
        std::fprintf(stderr, "phone-sim: %s\n", cl.error.c_str());
        return 2;
    case CommandLine::Action::Run:
        break;
    }
    resolve_programs(cl.options);
    if (!catch_stop_signals())
        return 1;
    bool read_stdin = !cl.options.no_stdin;
    Simulator sim(std::move(cl.options));
    ControlPanel panel(sim, read_stdin);
    return sim.run(panel);
}

} // namespace
} // namespace phonesim

int main(int argc, char** argv) {
    return phonesim::main_impl(argc, argv);
}
