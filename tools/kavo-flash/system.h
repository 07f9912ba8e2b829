// Platform services of kavo-flash: terminal detection, Ctrl-C, environment, and the private
// serial-port map of --port. One implementation per platform (system_posix.cpp,
// system_win32.cpp); this header is portable.
#pragma once

#include <functional>
#include <string>

namespace kavoflash {

inline constexpr int kInterruptExitCode = 130;

enum class StdStream { Out, Err };
bool IsTerminal(StdStream stream);

// `onInterrupt` runs on a thread of its own at Ctrl-C (or SIGTERM/SIGHUP); the process then
// ends with kInterruptExitCode. Call before the library starts any thread.
bool InstallInterruptHandler(std::function<void()> onInterrupt);

std::string GetEnv(const char* name);

// Whether --port is available here (Linux: yes; Windows lists its ports itself).
bool PortOptionSupported();

// A serial-port map of one entry, \Device\kvcdmdm0 -> COM1 -> the given tty, in a private
// temporary directory that KAVO3HOME_SERIALCOMM names for this process. Removed on destruction.
class PortMap {
public:
    PortMap() = default;
    PortMap(const PortMap&) = delete;
    PortMap& operator=(const PortMap&) = delete;
    ~PortMap();
    bool Publish(const std::string& tty, std::string& error);
    void Remove();
    const std::string& Directory() const { return dir_; }

private:
    std::string dir_;
};

} // namespace kavoflash
