// Child processes for the tool's system tests: spawn with an environment, collect stdout and
// stderr through pipes (or both through a pty), bounded waits, and a kill at destruction.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tooltest {

class ChildProcess {
public:
    enum class Output { Pipes, Pty };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess(); // SIGKILL and reap if still running

    // `env` entries override (or, with an empty optional, remove) the inherited ones.
    // With Output::Pty the child's terminal is `columns` wide and is its controlling terminal,
    // so a Resize reaches it as SIGWINCH.
    bool Start(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env,
               Output output = Output::Pipes, int columns = 120);
    // Pty only: the terminal's new width (TIOCSWINSZ); true when it took.
    bool Resize(int columns);

    // Reads output until `text` has appeared on stdout (pty: the combined output) or the
    // time-out passed. True when it appeared.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Reads all output until the child exits or the time-out passed (then the child is killed
    // and the result is -1). The exit status, or 128 + signal number.
    int Wait(std::chrono::milliseconds timeout);
    void Signal(int sig);

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }
    int Pid() const { return pid_; }

private:
    void Pump(int timeoutMs);
    // A sanitizer report in the child's output fails the running test, whatever its status.
    void CheckReports() const;

    int pid_ = -1;
    std::string program_;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// A temporary directory, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);

} // namespace tooltest
