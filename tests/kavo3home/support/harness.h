// Test harness for the end-to-end tests: temporary directories, child processes with bounded
// waits, file helpers and a partition-table builder of the tests' own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvtest {

// A fresh directory under the system's temp dir, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process whose stdout and stderr go to files. The destructor kills it if it still runs.
// Once it has ended (or been killed), a sanitizer report in either file fails the test: a child
// killed at the end of a test never gets to change its exit status for what it found.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // `env` entries ("NAME=value") are added to (or replace those of) the test's environment.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& stdoutPath, const std::string& stderrPath);

    // Waits at most `budgetMs`; on expiry the child is killed and TimedOut() becomes true.
    // Returns the exit status, or 128 + signal number.
    int Wait(long budgetMs);
    bool TimedOut() const { return timedOut_; }
    bool Running() const { return pid_ > 0; }
    void Signal(int sig);

private:
    void Reaped();

    pid_t pid_ = -1;
    bool timedOut_ = false;
    int status_ = -1;
    std::string program_;
    std::string stdoutPath_;
    std::string stderrPath_;
};

// Called with each report a child left: the tests fail the running test (harness_gtest.cpp), a
// program of its own that uses the harness says what it does.
void OnChildReport(const std::string& program, const std::string& path, const std::string& reports);

std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& data);
bool WriteText(const std::string& path, const std::string& text);
std::vector<std::string> SplitLines(const std::string& text);
bool Exists(const std::string& path);

// Waits (bounded) until `path` holds a complete first line and returns it; empty on expiry.
std::string WaitForFirstLine(const std::string& path, long budgetMs);

// The elements [from, to) of v that exist: a run that ended early yields fewer, and the
// comparison that follows shows what was there instead of reading past the end.
template <class T> std::vector<T> Part(const std::vector<T>& v, size_t from, size_t to) {
    from = from < v.size() ? from : v.size();
    to = to < v.size() ? to : v.size();
    return from < to ? std::vector<T>(v.begin() + long(from), v.begin() + long(to))
                     : std::vector<T>();
}

// The last lines of a text (all of it when it has fewer), for failure messages.
std::string Tail(const std::string& text, size_t lines = 20);

// Bytes that differ from file to file and from offset to offset, so misplaced data shows.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

// Runs a command (no shell) in `workDir` to its end (bounded); its stdout goes to `stdoutPath`
// when one is given. Returns the exit status, -1 on failure.
int RunCommand(const std::vector<std::string>& argv, const std::string& workDir, long budgetMs,
               const std::string& stdoutPath = {});

// One partition-table entry as a test writes it.
struct PitRow {
    int32_t kind = 0;
    int32_t deviceType = 1;
    int32_t identifier = 0;
    int32_t attributes = 0;
    int32_t pageSize = 0;
    std::string partition;
    std::string file;
};
std::vector<uint8_t> BuildPit(const std::vector<PitRow>& rows);

// The summary file of download-sim: "key value" lines; repeated keys keep every value.
struct SimSummary {
    std::multimap<std::string, std::string> values;
    bool Load(const std::string& path);
    std::string Get(const std::string& key) const;
    long Number(const std::string& key) const;
    std::vector<std::string> All(const std::string& key) const;
};

} // namespace kvtest
