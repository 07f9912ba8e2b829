// Platform services of kavo-flash on Windows: console detection and Ctrl-C.
// No --port: Windows lists the phone's port in its own serial-port map.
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

// ExitProcess does not return, so the callback is the last chance to clean up. FALSE hands the
// other events, such as logoff, to the next handler.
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

int TerminalColumns(StdStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE h = GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info))
        return 0;
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns. The visible window counts,
    // not the screen buffer, which may be wider.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

unsigned ResizeGeneration() {
    return 0;
}

bool InstallInterruptHandler(std::function<void()> onInterrupt) {
    // Stored before registration, so that an early Ctrl-C already finds the callback.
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

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    // argv serves only when the wide command line cannot be split.
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(WideToUtf8(wide[i]));
    // The array and its strings are one allocation, so a single LocalFree releases them all.
    LocalFree(wide);
    return out;
}

void OpenForReading(std::ifstream& in, const std::string& utf8Path) {
    // The wide path opens names the ANSI code page cannot express; binary mode keeps CR LF pairs
    // untranslated.
    in.open(std::filesystem::path(Utf8ToWide(utf8Path)), std::ios::binary);
}

// ExitProcess ends the other threads before any library is detached, so Windows needs no wait.
int ThreadCount() {
    return -1;
}

bool PortMap::Publish(const std::string&, std::string& error, int) {
    // dir_ stays empty, so Remove and the destructor have nothing to delete.
    error = "a private serial-port map is not available on Windows: the map is the system's";
    return false;
}
void PortMap::Remove() {}
PortMap::~PortMap() = default;

} // namespace kavoflash
