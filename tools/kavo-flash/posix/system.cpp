// Platform services of kavo-flash on Linux: terminal detection, Ctrl-C, the map of --port.
// The private serial-port map that --port publishes lives in a scratch directory of its own.
#include "system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kavoflash {

bool IsTerminal(StdStream stream) {
    return isatty(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

int TerminalColumns(StdStream stream) {
    struct winsize ws {};
    if (ioctl(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO, TIOCGWINSZ, &ws) != 0)
        return 0;
    return ws.ws_col;
}

namespace {

std::function<void()> g_onInterrupt;
sigset_t g_signals;
std::atomic<unsigned> g_resizes{0};

void* SignalThread(void*) {
    for (;;) {
        int sig = 0;
        if (sigwait(&g_signals, &sig) != 0)
            continue;
        if (sig == SIGWINCH) {
            g_resizes.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        break;
    }
    if (g_onInterrupt)
        g_onInterrupt();
    _exit(kInterruptExitCode);
}

} // namespace

unsigned ResizeGeneration() {
    return g_resizes.load(std::memory_order_relaxed);
}

bool InstallInterruptHandler(std::function<void()> onInterrupt) {
    g_onInterrupt = std::move(onInterrupt);
    sigemptyset(&g_signals);
    sigaddset(&g_signals, SIGINT);
    sigaddset(&g_signals, SIGTERM);
    sigaddset(&g_signals, SIGHUP);
    // A resize is counted by the same thread, so no other thread is ever interrupted by it.
    sigaddset(&g_signals, SIGWINCH);
    // Blocked here, before the library starts a thread, so every thread inherits the mask and
    // only the waiting thread below ever takes these signals.
    if (pthread_sigmask(SIG_BLOCK, &g_signals, nullptr) != 0)
        return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &SignalThread, nullptr) != 0)
        return false;
    pthread_detach(thread);
    return true;
}

bool PortMap::Publish(const std::string& tty, std::string& error, int comNumber) {
    struct stat st {};
    if (stat(tty.c_str(), &st) != 0) {
        error = tty + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = tty + " is not a character device (a serial port such as /dev/ttyACM0)";
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(tty.c_str(), resolved) == nullptr) {
        error = tty + ": " + std::strerror(errno);
        return false;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kavo-flash-map.XXXXXX";
    std::string buf = templ;
    if (mkdtemp(buf.data()) == nullptr) {
        error = "cannot create a serial-port map in " + templ + ": " + std::strerror(errno);
        return false;
    }
    dir_ = buf;
    // One phone: device 0. The entry's name is the registry value name, backslashes included;
    // its content the COM name; COM<n> beside it links to the tty.
    com_ = "COM" + std::to_string(comNumber);
    {
        std::ofstream entry(dir_ + "/\\Device\\kvcdmdm0");
        entry << com_ << "\n";
        if (!entry) {
            error = "cannot write the serial-port map entry in " + dir_;
            Remove();
            return false;
        }
    }
    if (symlink(resolved, (dir_ + "/" + com_).c_str()) != 0) {
        error =
            "cannot link " + com_ + " to " + std::string(resolved) + ": " + std::strerror(errno);
        Remove();
        return false;
    }
    setenv("KAVO3HOME_SERIALCOMM", dir_.c_str(), 1);
    return true;
}

void PortMap::Remove() {
    if (dir_.empty())
        return;
    unlink((dir_ + "/" + com_).c_str());
    unlink((dir_ + "/\\Device\\kvcdmdm0").c_str());
    rmdir(dir_.c_str());
    dir_.clear();
}

PortMap::~PortMap() {
    Remove();
}

bool PortOptionSupported() {
    return true;
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void OpenForReading(std::ifstream& in, const std::string& utf8Path) {
    in.open(utf8Path, std::ios::binary);
}

int ThreadCount() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

std::string GetEnv(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

} // namespace kavoflash
