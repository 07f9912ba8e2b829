// One end-to-end run of kavo-host against download-sim.
#include "host_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace kvtest {
namespace {

const std::string kSim = DOWNLOAD_SIM_PATH;
const std::string kHost = KAVO_HOST_PATH;
const std::string kLibrary = KAVO_LIBRARY_PATH;

// Budgets of the library (port search, open attempts, end-of-session pauses) shrink by this
// factor; the protocol's pacing pauses stay as they are.
const char* const kTimeScale = "KAVO3HOME_TIME_SCALE=100";

const char* MessageName(unsigned id) {
    switch (id) {
    case 4024:
        return "DLMSG_START";
    case 4025:
        return "DLMSG_COMPLETED";
    case 4026:
        return "DLMSG_PROGRESS";
    case 4027:
        return "DLMSG_ERROR";
    case 4028:
        return "DLMSG_LOG";
    case 4029:
        return "DLMSG_END_NOTICE";
    default:
        return "MSG";
    }
}

} // namespace

// Builds the same form the host prints, so whole lines can be compared: Msg(4026, 50, "x") gives
// 4026 DLMSG_PROGRESS 50 "x". The id and the space after it must stay in front, because the
// progress filters below look for them.
std::string Msg(unsigned id, long long lParam, const std::string& text) {
    return std::to_string(id) + " " + MessageName(id) + " " + std::to_string(lParam) + " \"" +
           text + "\"";
}

// Callers rely on the positions. Without analysis lines there are seven entries: index 4 is the
// initialisation line, 5 the read-back and 6 the start line, and tests cut the list or insert the
// repartition lines at 5. The spelling must match the library's messages.
std::vector<std::string> FrameHead(int com, uint32_t totalBytes,
                                   const std::vector<std::string>& analysisLines) {
    std::vector<std::string> v = {
        Msg(4028, com, "COM PORT"),
        Msg(4028, 0, "Kavo v.3 engine (ID:" + std::to_string(com) + ").."),
        Msg(4028, 0, "File analysis.."),
    };
    v.insert(v.end(), analysisLines.begin(), analysisLines.end());
    v.insert(v.end(), {Msg(4028, 0, "SetupConnection.."), Msg(4028, 0, "Initialzation.."),
                       Msg(4028, 0, "Get PIT for mapping.."),
                       Msg(4024, totalBytes, "Firmware update start..")});
    return v;
}

// Three lines, a count the fault table depends on when it cuts the tail off a full run.
std::vector<std::string> FrameTail() {
    return {Msg(4029, 102, ""), Msg(4025, 0, "Completed.."), Msg(4025, 0, "Completed..")};
}

// The log is filled by Collect, so this list is empty until FinishSim or StopSim has run.
std::vector<std::string> SimInstance::Requests() const {
    std::vector<std::string> out;
    for (const auto& l : log)
        if (l.rfind("request ", 0) == 0)
            out.push_back(l);
    return out;
}

std::vector<std::string> HostResult::WithoutProgress() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("4026 ", 0) != 0)
            out.push_back(l);
    return out;
}

std::vector<std::string> HostResult::Progress() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("4026 ", 0) == 0)
            out.push_back(l);
    return out;
}

// The map directory exists even before a simulator starts, which gives the host an empty map
// rather than a missing one.
EndToEnd::EndToEnd() {
    ::mkdir(MapDir().c_str(), 0755);
}

// A failed start is recorded as a test failure, yet the instance is still stored and returned, so
// the caller has an object to finish. The reference stays valid when more simulators start,
// because the vector holds pointers and not the instances themselves.
SimInstance& EndToEnd::StartSim(const std::vector<std::string>& args, int device, int com) {
    auto sim = std::make_unique<SimInstance>();
    sim->device = device;
    sim->com = com;
    sim->dir = dir_ / ("sim" + std::to_string(sims_.size()));
    ::mkdir(sim->dir.c_str(), 0755);
    std::vector<std::string> argv = {
        kSim,        "--publish",         "--device",     std::to_string(device),
        "--com",     std::to_string(com), "--map-dir",    MapDir(),
        "--log",     sim->dir + "/log",   "--summary",    sim->dir + "/summary",
        "--out-dir", sim->dir + "/out",   "--timeout-ms", "120000",
        "--quiet"};
    // The test's options come last, so a row can follow the standard limit of 120000 ms with a
    // shorter one.
    argv.insert(argv.end(), args.begin(), args.end());
    if (!sim->child.Start(argv, {}, sim->dir + "/stdout", sim->dir + "/stderr"))
        ADD_FAILURE() << "download-sim could not be started";
    else if (WaitForFirstLine(sim->dir + "/stdout", 20000).empty())
        ADD_FAILURE() << "download-sim printed no pty within 20 s; its stderr:\n"
                      << Tail(ReadFile(sim->dir + "/stderr"));
    sims_.push_back(std::move(sim));
    return *sims_.back();
}

HostResult EndToEnd::RunHost(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, long budgetMs) {
    HostResult r;
    std::vector<std::string> argv = {kHost, "--timeout", "150"};
    bool hasLibrary = false;
    for (const auto& a : args)
        hasLibrary = hasLibrary || a == "--library";
    // The default library is added only when the caller names none, as the one-click test does.
    if (!hasLibrary)
        argv.insert(argv.end(), {"--library", kLibrary});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = {"KAVO3HOME_SERIALCOMM=" + MapDir(), kTimeScale};
    // Under AddressSanitizer the leak checker's scan of the dynamic TLS of a dlopen'ed library
    // crashes the tracer at exit (the run itself is clean); leaks are still looked for.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    // Options already set are kept and use_tls=0 is put after them: verbosity=1 becomes
    // verbosity=1:use_tls=0. An empty value is skipped so that no stray colon leads the list.
    fullEnv.push_back(std::string("LSAN_OPTIONS=") +
                      (lsan && *lsan ? std::string(lsan) + ":" : "") + "use_tls=0");
    // Entries from the caller follow the defaults, which lets a test give another time scale or
    // map directory.
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    Child host;
    static int run = 0;
    std::string out = dir_ / ("host" + std::to_string(run) + ".stdout");
    // The counter moves on only here, so both output files of one run carry the same number.
    std::string err = dir_ / ("host" + std::to_string(run++) + ".stderr");
    if (!host.Start(argv, fullEnv, out, err)) {
        ADD_FAILURE() << "kavo-host could not be started";
        return r;
    }
    r.status = host.Wait(budgetMs);
    r.timedOut = host.TimedOut();
    r.lines = SplitLines(ReadFile(out));
    r.stderrText = ReadFile(err);
    if (r.timedOut)
        ADD_FAILURE() << "kavo-host did not end within " << budgetMs << " ms and was killed; it "
                      << "had printed " << r.lines.size() << " lines, the last:\n"
                      << Tail(ReadFile(out)) << "its stderr:\n"
                      << Tail(r.stderrText);
    return r;
}

void EndToEnd::Collect(SimInstance& sim) {
    sim.summary.Load(sim.dir + "/summary");
    sim.log = SplitLines(ReadFile(sim.dir + "/log"));
}

int EndToEnd::FinishSim(SimInstance& sim, long budgetMs) {
    sim.status = sim.child.Wait(budgetMs);
    // Results are read after the wait, when the child has ended or been killed, and before a
    // time-out is reported, so the test can inspect them in either case.
    Collect(sim);
    if (sim.child.TimedOut())
        ADD_FAILURE() << "download-sim (COM" << sim.com << ") did not end within " << budgetMs
                      << " ms and was killed; the end of its log:\n"
                      << Tail(ReadFile(sim.dir + "/log")) << "its stderr:\n"
                      << Tail(ReadFile(sim.dir + "/stderr"));
    return sim.status;
}

int EndToEnd::StopSim(SimInstance& sim) {
    // A simulator without a host would otherwise sit until its own limit; the signal ends it and
    // the normal collection follows.
    sim.child.Signal(SIGTERM);
    return FinishSim(sim, 20000);
}

} // namespace kvtest
