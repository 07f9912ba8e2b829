// What the simulator saw: a line per exchange in the log file, violations also on stderr,
// and the totals of the summary file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dlsim {

class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool OpenLog(const std::string& path);
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    // An exchange or note: goes to the log, and to stderr unless quiet.
    void Event(const std::string& line);
    // A protocol violation by the host: log, stderr always, and counted.
    void Violation(const std::string& what);

    size_t Violations() const { return violations_.size(); }

    // Totals that the summary reports.
    unsigned sessions = 0;
    unsigned handshakes = 0;
    unsigned requests = 0;
    unsigned chunks = 0;
    unsigned groups = 0;
    unsigned endRequests = 0;
    uint64_t storedBytes = 0;
    double transferMs = 0;      // first (102,0) to the last (102,3) answer of a session
    double transferBeginMs = 0; // the same two moments on the system's monotonic clock, so
    double transferEndMs = 0;   // several simulators can be put on one time line

    bool vanished = false;
    std::vector<std::string> storedFiles; // "name bytes"

    bool WriteSummary(const std::string& path, int exitStatus, bool timedOut) const;

private:
    std::FILE* log_ = nullptr;
    bool quiet_ = false;
    std::vector<std::string> violations_;
};

} // namespace dlsim
