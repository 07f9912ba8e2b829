// Starting, watching and stopping the phone's processes.
#include "children.h"

#include "sandbox.h"
#include "sim_util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace phonesim {

// Runs one program as a child process and keeps track of how it ends. start forks and executes it,
// reap notices the end without blocking, and stop asks it to finish before killing it. pid_ is
// positive only while a child is waiting to be reaped, and the other methods rely on that. Starts
// and ends go to the journal.
bool Child::start(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, bool as_user, const Sandbox& sandbox,
                  const std::string& output_file, std::string* err) {
    if (running())
        return true;
    if (::access(program.c_str(), X_OK) != 0) {
        *err = name_ + ": cannot run " + program;
        return false;
    }
    // argv and envp are built before the fork, because allocating memory in the child might hang
    // on a lock held by another thread.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    uid_t uid = static_cast<uid_t>(sandbox.uid());
    gid_t gid = static_cast<gid_t>(sandbox.gid());
    // Only root can change to another user, so otherwise the child keeps the current one.
    bool drop = as_user && ::geteuid() == 0;

    pid_t pid = ::fork();
    if (pid < 0) {
        *err = name_ + ": fork failed";
        if (out >= 0)
            ::close(out);
        if (null_in >= 0)
            ::close(null_in);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        sigset_t none;
        // The signal mask is inherited through exec, so a signal blocked in the simulator would
        // stay blocked in the program.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP})
            ::signal(s, SIG_DFL);
        if (null_in >= 0)
            dup2(null_in, 0);
        if (out >= 0) {
            // The copies made by dup2 lack the close-on-exec flag and survive; the originals close
            // at exec.
            dup2(out, 1);
            dup2(out, 2);
        }
        // The user goes last, since after setuid the process may no longer change its groups.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        // Ends with the simulator. (Cleared again if the program changes its own user.)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit avoids flushing the parent's copied buffers a
        // second time.
        _exit(127);
    }
    if (out >= 0)
        ::close(out);
    if (null_in >= 0)
        ::close(null_in);
    pid_ = pid;
    ++starts_;
    journal_.line(name_, "started, pid " + std::to_string(pid));
    return true;
}

bool Child::reap() {
    if (pid_ <= 0)
        return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r != pid_)
        return false;
    // The status is saved and pid_ cleared together, as the system may give a reaped id to another
    // process.
    status_ = st;
    exited_ = true;
    pid_ = -1;
    journal_.line(name_, state());
    return true;
}

std::string Child::state() const {
    if (pid_ > 0)
        return "running";
    if (!exited_)
        return "never started";
    return last_end();
}

// start does not reset the saved status, so while a restarted child runs this still tells how the
// previous run ended.
std::string Child::last_end() const {
    if (!exited_)
        return "none";
    if (WIFEXITED(status_))
        return "exited " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
        return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "ended";
}

bool Child::signal(int sig) const {
    // The check matters because kill treats 0 and negative ids as groups of processes.
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

void Child::stop(int grace_ms) {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    // Polls every 5 ms, so a grace of 100 allows up to 20 checks and returns early once the child
    // has ended.
    for (int waited = 0; waited < grace_ms; waited += 5) {
        if (reap())
            return;
        timespec ts{0, 5 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
    ::kill(pid_, SIGKILL);
    // Waits at most about 2 seconds (400 times 5 ms) for the killed child, so stop cannot hang.
    for (int i = 0; i < 400 && !reap(); ++i) {
        timespec ts{0, 5 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

} // namespace phonesim
