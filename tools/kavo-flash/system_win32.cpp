// Platform services of kavo-flash on Windows: console detection, Ctrl-C; no --port (Windows
// lists the phone's port in its own serial-port map).
#include "system.h"

#include "text.h"

#include <windows.h>

#include <shellapi.h>

#include <filesystem>

#include <cstdlib>
#include <io.h>

namespace kavoflash {

namespace {
std::function<void()> g_onInterrupt;

BOOL WINAPI ConsoleHandler(DWORD kind) {
    if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_CLOSE_EVENT) {
        if (g_onInterrupt)
            g_onInterrupt();
        ExitProcess(kInterruptExitCode);
    }
    return FALSE;
}
} // namespace

bool IsTerminal(StdStream stream) {
    return _isatty(stream == StdStream::Out ? 1 : 2) != 0;
}

bool InstallInterruptHandler(std::function<void()> onInterrupt) {
    g_onInterrupt = std::move(onInterrupt);
    return SetConsoleCtrlHandler(&ConsoleHandler, TRUE) != 0;
}

std::string GetEnv(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

bool PortOptionSupported() {
    return false;
}

// ExitProcess ends the other threads before any library is detached, so Windows needs no wait.
int ThreadCount() {
    return -1;
}

bool PortMap::Publish(const std::string&, std::string& error) {
    error = "--port is not available on Windows: the driver lists the phone's port itself";
    return false;
}
void PortMap::Remove() {}
PortMap::~PortMap() = default;

} // namespace kavoflash
