// What the simulator saw.
#include "recorder.h"

namespace dlsim {

// Collects what happens in a run and reports it in two ways. Event and Violation write their lines
// at once, to the log if one is open and to stderr, and violations are also kept. WriteSummary
// later writes those together with the public totals, which no method here changes. The log is
// closed on destruction.
Recorder::~Recorder() {
    if (log_)
        std::fclose(log_);
}

// Truncates an existing file. If opening fails, log_ stays null and the other methods simply skip
// the log.
bool Recorder::OpenLog(const std::string& path) {
    log_ = std::fopen(path.c_str(), "w");
    return log_ != nullptr;
}

void Recorder::Event(const std::string& line) {
    if (log_) {
        std::fprintf(log_, "%s\n", line.c_str());
        // Flushed per line, so the log is complete up to the last event even if the process is
        // killed.
        std::fflush(log_);
    }
    if (!quiet_)
        std::fprintf(stderr, "download-sim: %s\n", line.c_str());
}

void Recorder::Violation(const std::string& what) {
    violations_.push_back(what);
    if (log_) {
        std::fprintf(log_, "violation %s\n", what.c_str());
        std::fflush(log_);
    }
    std::fprintf(stderr, "download-sim: violation: %s\n", what.c_str());
}

bool Recorder::WriteSummary(const std::string& path, int exitStatus, bool timedOut) const {
    // Written beside the target and renamed at the end, so `path` never shows a partial summary.
    std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "sessions %u\n", sessions);
    std::fprintf(f, "handshakes %u\n", handshakes);
    std::fprintf(f, "requests %u\n", requests);
    std::fprintf(f, "groups %u\n", groups);
    std::fprintf(f, "chunks %u\n", chunks);
    std::fprintf(f, "end-requests %u\n", endRequests);
    std::fprintf(f, "stored-bytes %llu\n", static_cast<unsigned long long>(storedBytes));
    std::fprintf(f, "transfer-ms %.3f\n", transferMs);
    std::fprintf(f, "transfer-begin-ms %.3f\n", transferBeginMs);
    std::fprintf(f, "transfer-end-ms %.3f\n", transferEndMs);
    for (const auto& s : storedFiles)
        std::fprintf(f, "stored %s\n", s.c_str());
    std::fprintf(f, "vanished %d\n", vanished ? 1 : 0);
    std::fprintf(f, "timed-out %d\n", timedOut ? 1 : 0);
    std::fprintf(f, "violations %zu\n", violations_.size());
    for (const auto& v : violations_)
        std::fprintf(f, "violation %s\n", v.c_str());
    std::fprintf(f, "exit-status %d\n", exitStatus);
    // Buffered data may fail to reach the file only at fclose, so its result decides whether the
    // rename happens.
    bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace dlsim
