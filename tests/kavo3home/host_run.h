// One end-to-end run: download-sim published in a private serial-port map, kavo-host with the
// real library finding it there, and everything both of them reported.
#pragma once

#include "support/harness.h"

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

struct SimInstance {
    int device = 0;
    int com = 7;
    std::string dir; // log, summary, output files
    Child child;
    SimSummary summary;
    std::vector<std::string> log;
    int status = -1;

    std::string Out(const std::string& name) const { return dir + "/out/" + name; }
    // Request lines as the device logged them ("request 102 3 ...").
    std::vector<std::string> Requests() const;
    std::vector<std::string> Violations() const { return summary.All("violation"); }
};

struct HostResult {
    int status = -1;
    bool timedOut = false;
    std::vector<std::string> lines; // every message: <id> <name> <lParam> "<text>"
    std::string stderrText;
    // The lines without the progress messages (they are checked on their own).
    std::vector<std::string> WithoutProgress() const;
    std::vector<std::string> Progress() const;
};

class EndToEnd {
public:
    EndToEnd();
    const TempDir& Dir() const { return dir_; }
    std::string MapDir() const { return dir_ / "map"; }

    // Starts a simulator that publishes \Device\kvcdmdm<device> as COM<com> in the map and waits
    // until its pty exists. `args` come after the standard ones (log, summary, out dir, limit).
    SimInstance& StartSim(const std::vector<std::string>& args, int device = 0, int com = 7);

    // Runs kavo-host to its end with the map and a shortened time scale. A host still running
    // after budgetMs is killed and the test fails with what it had printed.
    HostResult RunHost(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, long budgetMs = 180000);

    // Waits for a simulator to end by itself (a host hang-up after its sessions, or its limit).
    // One still running after budgetMs is killed and the test fails with its stderr and the end
    // of its log; what it logged is collected either way.
    int FinishSim(SimInstance& sim, long budgetMs = 60000);
    // Stops a simulator that is still waiting for a host (SIGTERM) and collects its results.
    int StopSim(SimInstance& sim);

private:
    void Collect(SimInstance& sim);

    TempDir dir_;
    std::vector<std::unique_ptr<SimInstance>> sims_;
};

// The lines of a successful download up to the transfer step (no repartition): the engine
// line, analysis, connection, initialisation, read-back and "Firmware update start..".
std::vector<std::string> FrameHead(int com, uint32_t totalBytes,
                                   const std::vector<std::string>& analysisLines = {});
// The lines of a successful end of session.
std::vector<std::string> FrameTail();

std::string Msg(unsigned id, long long lParam, const std::string& text);

} // namespace kvtest
