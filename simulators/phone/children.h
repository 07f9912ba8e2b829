// The phone's own processes the simulator runs: the daemon under test and the PC-sync peer.
//
// The daemon is started with PORTMUXD_ROOT, PORTMUXD_LOG and PORTMUXD_TIME_SCALE set and its
// standard output and error appended to "portmuxd.out" in the sandbox. As root it is started
// as root (it drops to the phone's system user itself); the PC-sync peer is started directly as
// that user, since the daemon signals it. Both stay in the simulator's process group, so a
// signal to the group reaches them too.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace phonesim {

class Sandbox;
class Journal;

class Child {
public:
    Child(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
    // argv[0] is the program path. `as_user`: drop to the sandbox's user before exec.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, bool as_user, const Sandbox& sandbox,
               const std::string& output_file, std::string* err);
    // Reaps the child if it ended; true when it did (the status is kept).
    bool reap();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // "running", "exited 0", "killed by signal 9", "never started".
    std::string state() const;
    // How the last run ended ("exited 0", "killed by signal 9"), also while a new one runs;
    // "none" before the first end.
    std::string last_end() const;
    int last_status() const { return status_; }
    bool ever_exited() const { return exited_; }
    bool signal(int sig) const;
    // SIGTERM, then SIGKILL after `grace_ms`; waits (bounded) for the end.
    void stop(int grace_ms);
    unsigned starts() const { return starts_; }

private:
    std::string name_;
    Journal& journal_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    unsigned starts_ = 0;
};

} // namespace phonesim
