// Child processes and temporary directories for the tool's system tests.
#include "child_process.h"

#include <gtest/gtest.h>

#include "sanitizer_reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

// Runs a program with its output captured, through two pipes or one pseudo-terminal, and provides
// temporary directories and file helpers. Start forks and leaves the parent holding outFd_ and,
// with pipes, errFd_; Pump moves what arrives into out_ and err_ and sets a descriptor to -1 at
// its end. WaitForOutput, Wait and the destructor wait by looping over Pump, so a full pipe cannot
// block the child meanwhile. status_ stays empty until Wait has reaped the child.
extern char** environ;

namespace tooltest {

namespace {
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

ChildProcess::~ChildProcess() {
    // Kills a child that was started but never waited for; after Wait, status_ is set and the
    // output has already been drained and checked.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        int64_t drainEnd = NowMs() + 2000;
        while ((outFd_ >= 0 || errFd_ >= 0) && NowMs() < drainEnd)
            Pump(50);
        CheckReports();
    }
    if (outFd_ >= 0)
        close(outFd_);
    if (errFd_ >= 0)
        close(errFd_);
}

// Entries in env override the inherited environment: a value sets the variable, nullopt removes
// it.
bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env,
                         Output output, int columns) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v)
            merged[k] = *v;
        else
            merged.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged)
        envStrings.push_back(k + "=" + v);
    // These pointers refer into envStrings and argvCopy, which must not change from here on.
    // Building them before fork leaves the child nothing to allocate before execve.
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (output == Output::Pipes) {
        // dup2 clears close-on-exec on its copies, so the program keeps only its stdout and
        // stderr, not the pipes' original descriptors.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
            return false;
    } else {
        struct winsize ws {};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = 40;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            return false;
        fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (output == Output::Pipes) {
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(errPipe[1], STDERR_FILENO);
        } else {
            // Only a session leader can take a controlling terminal, so setsid has to precede
            // TIOCSCTTY.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            if (slave > STDERR_FILENO)
                close(slave);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        execve(args[0], args.data(), envp.data());
        // A failed exec shows up as exit status 127 from Wait, since Start has already returned
        // true. _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    pid_ = pid;
    program_ = argv.empty() ? std::string() : argv.front();
    if (output == Output::Pipes) {
        // While the parent held a write end itself, its reads would never reach end of file.
        close(outPipe[1]);
        close(errPipe[1]);
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
    } else {
        close(slave);
        outFd_ = master;
    }
    return true;
}

bool ChildProcess::Resize(int columns) {
    // An open errFd_ means pipes, which have no window size.
    if (outFd_ < 0 || errFd_ >= 0)
        return false;
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 40;
    return ioctl(outFd_, TIOCSWINSZ, &ws) == 0;
}

void ChildProcess::Pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0)
        fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0)
        fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) {
        // Still waits when both descriptors are closed, so that Wait's polling loop does not spin.
        usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return;
    }
    if (poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0)
        return;
    for (int i = 0; i < n; ++i) {
        // poll also reports hangups and errors, which were not asked for; the read below then
        // returns the remaining data or the end.
        if (fds[i].revents == 0)
            continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (fds[i].fd == outFd_ ? out_ : err_).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            // end of file (a pty master reports EIO once the child side is gone)
            if (fds[i].fd == outFd_) {
                close(outFd_);
                outFd_ = -1;
            } else {
                close(errFd_);
                errFd_ = -1;
            }
        }
    }
}

// Searches everything captured so far, so text that came before the call matches at once. err_ is
// not searched.
bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    int64_t end = NowMs() + timeout.count();
    while (out_.find(text) == std::string::npos) {
        int64_t left = end - NowMs();
        if (left <= 0)
            return false;
        if (outFd_ < 0 && errFd_ < 0)
            return out_.find(text) != std::string::npos;
        Pump(static_cast<int>(left < 100 ? left : 100));
    }
    return true;
}

// Returns the exit code, 128 plus the signal number (SIGKILL, 9, gives 137), or -1 if the child
// never started or ran out of time.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return -1;
    int64_t end = NowMs() + timeout.count();
    while (!status_) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (NowMs() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            status_ = -1;
            break;
        }
        Pump(50);
    }
    // Drain what is left; the descriptors end once no process holds their other end.
    int64_t drainEnd = NowMs() + 2000;
    while ((outFd_ >= 0 || errFd_ >= 0) && NowMs() < drainEnd)
        Pump(50);
    CheckReports();
    return *status_;
}

void ChildProcess::CheckReports() const {
    for (const std::string* text : {&out_, &err_}) {
        std::string reports = testsupport::SanitizerLines(*text);
        if (!reports.empty())
            ADD_FAILURE() << program_ << " (pid " << pid_ << ") reported:\n" << reports;
    }
}

void ChildProcess::Signal(int sig) {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (pid_ > 0 && !status_)
        kill(pid_, sig);
}

TempDir::TempDir() {
    // mkdtemp fills in the X's in place, hence the writable array. On failure path_ stays empty
    // and the destructor removes nothing.
    char templ[] = "/tmp/kavo-flash-test.XXXXXX";
    if (mkdtemp(templ) != nullptr)
        path_ = templ;
}

namespace {
void RemoveTree(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link to a directory is itself unlinked and its target left
    // alone.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const auto& name : ListDir(path))
            RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
} // namespace

TempDir::~TempDir() {
    if (!path_.empty())
        RemoveTree(path_);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is flushed
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Names come in readdir's order, unsorted; a directory that cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    closedir(d);
    return out;
}

} // namespace tooltest
