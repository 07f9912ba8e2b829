// Platform services of kavo-flash (portable interface).
// Terminal detection, Ctrl-C, environment, and the private serial-port map of --port. One
// implementation per platform (posix/system.cpp, win32/system.cpp); only portable code may live
// in this header.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kavoflash {

inline constexpr int kInterruptExitCode = 130;

enum class StdStream { Out, Err };
bool IsTerminal(StdStream stream);
// The width of the terminal behind the stream in columns; 0 when it is none or does not say.
int TerminalColumns(StdStream stream);
// Counts the terminal's resizes (SIGWINCH) once the interrupt handler is installed; where the
// platform sends no such signal it stays 0 and the width is simply asked at every redraw.
unsigned ResizeGeneration();

// `onInterrupt` runs on a thread of its own at Ctrl-C (or SIGTERM/SIGHUP); the process then
// ends with kInterruptExitCode. Call before the library starts any thread.
bool InstallInterruptHandler(std::function<void()> onInterrupt);

std::string GetEnv(const char* name);

// The command line as UTF-8 (Windows: from the wide command line, not the console code page).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Opens a file named by a UTF-8 path for binary reading.
void OpenForReading(std::ifstream& in, const std::string& utf8Path);

// Threads of this process, or -1 where the platform does not tell.
int ThreadCount();

// Whether --port takes tty paths here (Linux: yes; Windows: COM names only).
bool PortOptionSupported();

// A serial-port map of one entry, \Device\kvcdmdm0 -> COM<comNumber> -> the given tty, in a
// private temporary directory that KAVO3HOME_SERIALCOMM names for this process. Removed on
// destruction.
class PortMap {
public:
    PortMap() = default;
    PortMap(const PortMap&) = delete;
    PortMap& operator=(const PortMap&) = delete;
    ~PortMap();
    bool Publish(const std::string& tty, std::string& error, int comNumber = 1);
    void Remove();
    const std::string& Directory() const { return dir_; }

private:
    std::string dir_;
    std::string com_ = "COM1";
};

} // namespace kavoflash
