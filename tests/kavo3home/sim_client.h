// A host written in the test: starts download-sim, opens its pty and speaks the protocol byte
// by byte, so the simulator's answers and checks can be examined without the library.
#pragma once

#include "support/harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct Response {
    uint32_t echo = 0;
    uint32_t result = 0;
    size_t bytes = 0; // how many of the 8 bytes arrived
};

class SimClient {
public:
    explicit SimClient(const std::string& simPath) : simPath_(simPath) {}
    ~SimClient();

    // Starts the simulator with the log, summary, output dir and a time limit of its own, and
    // opens the slave side raw (unless `connect` is false).
    bool Start(const std::vector<std::string>& args, bool connect = true);
    bool Connect(const std::string& path = {});
    void Disconnect();

    bool Send(const std::vector<uint8_t>& bytes);
    bool Send(const std::string& text) {
        return Send(std::vector<uint8_t>(text.begin(), text.end()));
    }
    // What arrives within the budget, at most n bytes (stops early once n arrived).
    std::vector<uint8_t> Read(size_t n, long budgetMs = 10000);

    static std::vector<uint8_t> Packet(uint32_t command, uint32_t sub,
                                       const std::vector<uint32_t>& params);
    // Reads `want` answer bytes (fewer only when the device sends fewer).
    Response Request(uint32_t command, uint32_t sub, const std::vector<uint32_t>& params = {},
                     size_t want = 8);
    // Sends a request that the device answers with raw data (a part) and reads n bytes.
    std::vector<uint8_t> RequestPart(uint32_t command, uint32_t index, size_t n,
                                     long budgetMs = 10000);

    // Closes the pty and waits for the simulator; loads its summary and log. A simulator still
    // running after budgetMs is killed and the test fails with the end of its log.
    int Finish(long budgetMs = 30000);

    const TempDir& Dir() const { return dir_; }
    std::string OutDir() const { return dir_ / "out"; }
    const std::string& SlavePath() const { return slave_; }
    SimSummary summary;
    std::vector<std::string> log;
    std::string StdoutText() const { return ReadFile(dir_ / "sim.stdout"); }
    std::string StderrText() const { return ReadFile(dir_ / "sim.stderr"); }

private:
    std::string simPath_;
    TempDir dir_;
    Child child_;
    std::string slave_;
    int fd_ = -1;
};

} // namespace kvtest
