// The station's processes on Linux: the serial-port map is scanned for phones, each new one
// gets a worker (this program again, with --port COMn --json, in a process group of its own so
// that the terminal's Ctrl-C reaches only the station), and one poll loop reads every worker,
// the signals and the clock. A worker whose station dies gets SIGTERM and reports its phone's
// state like any interrupted run.
#include "station.h"

#include "devices.h"
#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>

namespace kavoflash {

namespace {

// How often the map is read for new phones.
constexpr int64_t kScanMs = 250;

// One phone's run. A descriptor is -1 once its stream has ended. A worker that could not be
// started has pid -1 and both descriptors at -1, and is marked done at once.
struct Worker {
    size_t row = 0;
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string outBuf, errBuf;
    std::string key; // the phone's tty, resolved
    bool done = false;
};

// Gives the key by which a phone is recognised, so that two links to one tty compare equal. A path
// that does not resolve stands for itself.
std::string RealOrSame(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string SelfPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// 80 is used when standard output is no terminal or reports a width of zero.
int TerminalColumns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

// Passes on only what the request sets. A package in slot 1 with repartition gives: self, --json,
// --port COM3, --slot1 and its path, --repartition. A transfer parameter of 0 counts as not set.
std::vector<std::string> WorkerArguments(const StationRequest& r, const std::string& self,
                                         const std::string& com) {
    std::vector<std::string> args = {self, "--json", "--port", com};
    if (!r.library.empty()) {
        args.push_back("--library");
        args.push_back(r.library);
    }
    const char* slotNames[4] = {"--slot0", "--slot1", "--slot2", "--slot3"};
    for (size_t i = 0; i < 4; ++i)
        if (!r.request.packages[i].empty()) {
            args.push_back(slotNames[i]);
            args.push_back(r.request.packages[i]);
        }
    if (!r.request.pitPath.empty()) {
        args.push_back("--pit");
        args.push_back(r.request.pitPath);
    }
    if (r.request.repartition)
        args.push_back("--repartition");
    if (r.request.transferParamA != 0) {
        args.push_back("--transfer-param-a");
        args.push_back(std::to_string(r.request.transferParamA));
    }
    if (r.request.transferParamB != 0) {
        args.push_back("--transfer-param-b");
        args.push_back(std::to_string(r.request.transferParamB));
    }
    return args;
}

// On success the caller owns the two read ends in w. On failure every pipe end is closed and w is
// left as it was.
bool StartWorker(const std::vector<std::string>& args, const sigset_t& blocked, Worker& w,
                 std::string& error) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    // Built before the fork because the child must not allocate memory. The pointers lead into
    // args, which has to stay unchanged until execv.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t station = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the station died between fork and prctl, no death signal would ever come; a changed
        // parent pid reveals that.
        if (getppid() != station)
            _exit(kInterruptExitCode);
        // The blocked set is inherited through fork and exec. Without this the worker would never
        // act on SIGINT, or on the SIGTERM that announces the station's death.
        sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        // The copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive
        // execv while the original pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        const char msg[] = "kavo-flash station: cannot start a worker\n";
        ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers copied from the station, which would
        // otherwise run or be written twice. The message above travels through the error pipe and
        // shows up under this phone.
        _exit(127);
    }
    // While the station held a write end itself, the pipes would never report their end and the
    // worker would never be collected.
    close(out[1]);
    close(err[1]);
    w.pid = pid;
    w.outFd = out[0];
    w.errFd = err[0];
    return true;
}

// Reads what is there; complete lines go to `line`. False at the end of the stream.
template <typename OnLine> bool Drain(int& fd, std::string& buf, OnLine&& line) {
    // One read per call: the pipes are blocking, so a second read without a new poll could stop
    // the whole station.
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n > 0)
        buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // An unfinished line waits in buf for its rest: "ab\ncd" delivers ab and keeps cd.
    while ((nl = buf.find('\n')) != std::string::npos) {
        line(buf.substr(0, nl));
        buf.erase(0, nl + 1);
    }
    // At the end, or on a real read error, a last line without newline is still delivered. Setting
    // fd to -1 is what tells the main loop that this stream is over.
    if (n <= 0) {
        if (!buf.empty())
            line(buf);
        buf.clear();
        close(fd);
        fd = -1;
        return false;
    }
    return true;
}

// Death by a signal is reported the way shells do it, as 128 plus the number: SIGTERM, 15, gives
// 143.
int StatusCode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kExitToolError;
}

} // namespace

int RunStation(const StationRequest& r, Renderer& renderer) {
    const std::string self = SelfPath();
    if (self.empty()) {
        renderer.ToolError(kExitToolError, "Cannot start the station's workers.",
                           "The program's own path is unknown (/proc/self/exe).");
        return kExitToolError;
    }
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
        sigaddset(&signals, sig);
    // Must come before signalfd and the first fork. A signal left unblocked would take its default
    // action, which for SIGINT ends the station, and would not arrive through the descriptor.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        renderer.ToolError(kExitToolError, "Cannot set up the station.", std::strerror(errno));
        return kExitToolError;
    }
    // Non-blocking, so that the loop reading it ends when no signal is left.
    int sigFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0) {
        renderer.ToolError(kExitToolError, "Cannot set up the station.", std::strerror(errno));
        return kExitToolError;
    }

    StationBoard board(std::cout, r.json, r.style, r.style.terminal ? TerminalColumns() : 0);
    const DeviceList first = ListDevices(false);
    board.Message("Station: every phone that appears in the serial-port map " + first.mapLocation +
                      " is flashed" +
                      (r.count > 0 ? ", until " + std::to_string(r.count) + " phone(s) are done"
                                   : std::string()) +
                      ". Ctrl-C stops taking new phones and lets the running ones finish; a "
                      "second Ctrl-C interrupts them.",
                  NowMs());
    if (!first.mapReadable)
        board.Message("The serial-port map cannot be read yet; the station waits for it.", NowMs());

    std::vector<std::unique_ptr<Worker>> workers;
    // Phones taken whose port is still in the map: not taken again until it goes and comes
    // back (a new phone, or the same one plugged in again).
    std::set<std::string> taken;
    int started = 0;
    bool finishing = false, interrupted = false;
    int64_t nextScan = 0;

    // Goes through every port even when no new phone may be taken, because the clean-up at the end
    // needs the full set of those present.
    auto scan = [&](int64_t now) {
        DeviceList list = ListDevices(false);
        std::set<std::string> present;
        for (const auto& p : list.ports) {
            if (p.tty.empty())
                continue;
            const std::string key = RealOrSame(p.tty);
            if (!present.insert(key).second)
                continue; // two entries leading to one tty: one phone
            if (taken.count(key) || finishing || interrupted || (r.count > 0 && started >= r.count))
                continue;
            if (PhoneInUse(p.tty))
                continue; // another run of the tool flashes it: looked at again next time
            auto w = std::make_unique<Worker>();
            w->key = key;
            // The row is made before the start, so a failed start has a place to be shown.
            w->row = board.Join("COM" + std::to_string(p.comNumber), p.tty, now);
            std::string error;
            if (!StartWorker(WorkerArguments(r, self, "COM" + std::to_string(p.comNumber)), signals,
                             *w, error)) {
                board.WorkerStderr(w->row, "cannot start a worker: " + error, now);
                board.WorkerExit(w->row, kExitToolError, now);
                // Keeps the main loop from calling waitpid with pid -1, which would collect some
                // other worker's status.
                w->done = true;
            }
            // Also done after a failed start, so the station does not try again at each scan while
            // the phone stays plugged in. Such a start counts towards r.count too.
            taken.insert(key);
            ++started;
            workers.push_back(std::move(w));
        }
        // A phone whose worker is done and whose port left the map may come back as a new one.
        for (auto it = taken.begin(); it != taken.end();) {
            // A key is kept while its worker runs, even if the port leaves the map for a while;
            // otherwise the phone's return would start a second worker on it.
            bool running = false;
            for (const auto& w : workers)
                running = running || (!w->done && w->key == *it);
            it = !running && !present.count(*it) ? taken.erase(it) : std::next(it);
        }
    };

    // The workers sit in process groups of their own, so a signal reaches them only if sent one by
    // one. The pid test matters: kill with -1 would signal every process the user may signal.
    // Finished workers are skipped because their pids may be in use again.
    auto forward = [&](int sig) {
        for (const auto& w : workers)
            if (!w->done && w->pid > 0)
                kill(w->pid, sig);
    };

    while (true) {
        int64_t now = NowMs();
        if (now >= nextScan) {
            scan(now);
            nextScan = now + kScanMs;
        }
        size_t running = 0;
        for (const auto& w : workers)
            running += w->done ? 0u : 1u;
        // With a count of 3 the loop ends when three were started and none is running. Without a
        // count, only a stop request ends it, again after the last worker.
        if ((r.count > 0 && started >= r.count && running == 0) ||
            ((finishing || interrupted) && running == 0))
            break;

        std::vector<pollfd> fds;
        // Runs parallel to fds: the same index gives the worker and stream behind a descriptor.
        // The null owner at index 0 marks the signal descriptor.
        std::vector<std::pair<Worker*, bool>> owners; // worker, is stdout
        fds.push_back({sigFd, POLLIN, 0});
        owners.push_back({nullptr, false});
        for (const auto& w : workers) {
            if (w->outFd >= 0) {
                fds.push_back({w->outFd, POLLIN, 0});
                owners.push_back({w.get(), true});
            }
            if (w->errFd >= 0) {
                fds.push_back({w->errFd, POLLIN, 0});
                owners.push_back({w.get(), false});
            }
        }
        // Never below 0, since poll takes a negative timeout as waiting for ever. The wait lasts
        // until the next scan at most, and is cut further when the display has to be refreshed
        // sooner; JSON output needs no such refresh.
        int timeout = static_cast<int>(std::max<int64_t>(0, nextScan - NowMs()));
        if (r.style.terminal && !r.json)
            timeout = std::min(timeout, r.style.redrawMs);
        else if (!r.json)
            timeout = std::min(timeout, r.style.lineMs);
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            break;
        now = NowMs();
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            // A closed pipe may report only POLLHUP. Drain must run for it too, to read the end of
            // the stream; otherwise poll would return at once again and again.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            Worker* w = owners[i].first;
            if (w == nullptr) {
                signalfd_siginfo info{};
                while (read(sigFd, &info, sizeof info) == sizeof info) {
                    if (info.ssi_signo == SIGWINCH) {
                        if (r.style.terminal)
                            board.SetColumns(TerminalColumns());
                    } else if (info.ssi_signo == SIGINT && !finishing && !interrupted) {
                        // The first Ctrl-C sends nothing to the workers; it only stops the scan
                        // from taking phones.
                        finishing = true;
                        board.Stopping(false, now);
                    } else if (!interrupted) {
                        // Reached by a second Ctrl-C, or directly by SIGTERM or SIGHUP, both
                        // passed on as SIGTERM. Further signals of these kinds change nothing.
                        interrupted = true;
                        board.Stopping(true, now);
                        forward(info.ssi_signo == SIGINT ? SIGINT : SIGTERM);
                    }
                }
                continue;
            }
            if (owners[i].second)
                Drain(w->outFd, w->outBuf,
                      [&](const std::string& line) { board.WorkerLine(w->row, line, now); });
            else
                Drain(w->errFd, w->errBuf, [&](const std::string& line) {
                    board.WorkerStderr(w->row, line, now);
                    std::cerr << board.Rows()[w->row].com << ": " << line << "\n";
                });
        }
        for (const auto& w : workers) {
            // Waiting for both streams to end means the last output is on the board before the
            // exit code is.
            if (w->done || w->outFd >= 0 || w->errFd >= 0)
                continue;
            // Both streams ended: the worker is leaving; collect its status.
            int status = 0;
            pid_t got;
            while ((got = waitpid(w->pid, &status, 0)) < 0 && errno == EINTR) {
            }
            w->done = true;
            board.WorkerExit(w->row, got == w->pid ? StatusCode(status) : kExitToolError, NowMs());
        }
        board.Tick(NowMs());
    }
    // Only interrupted is passed on: a single Ctrl-C after which the running phones finish does
    // not count as an interruption.
    board.Summary(interrupted, NowMs());
    close(sigFd);
    return board.ExitCode(interrupted);
}

} // namespace kavoflash
