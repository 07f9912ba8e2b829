// The control commands of phone-sim (one table: keyword, arity, usage, help and handler), the
// panel that serves them on the control socket and standard input, and the --ctl client.
#pragma once

#include "event_loop.h"
#include "simulator.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace phonesim {

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    size_t min_args, max_args;
    const char* usage;
    const char* help;
    // The answer line. nullptr: the panel serves the command itself, on the control socket only.
    std::string (*run)(Simulator& sim, const Args& args);
};

std::span<const Command> commands();

// Runs one command line and gives its answer: one line starting with "OK" or "ERR", or nothing
// for an empty line or a comment ("#...").
std::string execute(Simulator& sim, const std::string& line);

// Commands from the control socket (many clients, each answered in order) and from standard
// input. `daemon-wait MS` defers the answers to its client until the daemon has ended or the
// time has run out.
class ControlPanel : public Panel {
public:
    ControlPanel(Simulator& sim, bool read_stdin) : sim_(sim), stdin_open_(read_stdin) {}

    bool open(std::string* err) override;
    void close() override;
    void watches(WatchList& list) override;
    void periodic() override;

private:
    struct Client {
        int fd;
        std::string in;
        long long wait_deadline = -1; // a deferred daemon-wait
    };
    bool run_scenario(std::string* err);
    void on_accept();
    void on_client(size_t i);
    void on_stdin();
    void reply(int fd, const std::string& text);

    Simulator& sim_;
    int listen_fd_ = -1;
    std::vector<Client> clients_;
    bool stdin_open_;
    std::string stdin_buf_;
};

// phone-sim --ctl ROOT COMMAND...: sends one command to the simulator at ROOT and prints its
// answer. 0 for an "OK" answer, 1 for any other, 2 when there is no simulator there.
int control_client(const std::string& root, const std::string& command);

} // namespace phonesim
