// Benchmark (not a test): sixteen phones (sixteen download-sim) flashed by one kavo-flash
// station (--all --count 16, one worker per phone) against sixteen single kavo-flash runs
// started at once, each with --port of its own phone. Both sides run the real library in the
// same number of processes; the figures are the throughput of all sixteen together (the whole
// image of every phone over the wall time from the first start to the last exit) and the CPU
// time per phone (user + system of kavo-flash and its workers, the simulators not counted).
// Rounds alternate which side runs first.
#include "rounds.h"
#include "transfer_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

// Times the same sixteen transfers done in two ways and prints how they compare. In each round,
// main runs Station and Singles; each builds its own Phones, launches the tool through SpawnTool,
// collects it with Reap and then lets Phones check what was stored. The simulators must be up
// before the clock starts, because the tool is pointed at their map or their ptys, and the clock
// stops before the check. Results come back in a Costs, and a side that fails ends the program
// before any figure is printed.
extern char** environ;

namespace {

constexpr int kPhones = 16;
constexpr size_t kImage = 4u << 20;

// ok stays false on every early return, so the two times mean something only when it is true.
struct Costs {
    bool ok = false;
    double seconds = 0;    // first start to the last exit
    double cpuSeconds = 0; // of kavo-flash and its workers
};

// Seconds on the steady clock: only the difference between two calls has a meaning, and setting
// the system date does not disturb it.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts kavo-flash with stdout and stderr to files; -1 when it could not start.
pid_t SpawnTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& outPath) {
    // The environment is copied into owned strings and completed before envp takes pointers into
    // them; appending afterwards could move the strings and leave those pointers dangling.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
        envStrings.push_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (outPath + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // Unlike posix_spawnp, this does not search PATH, so argv[0] must be a usable path. It reports
    // failure by a nonzero return, and pid is then unspecified, hence the reset to -1 that callers
    // test for.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the tool; its own CPU time and that of the children it waited for (its workers).
bool Reap(pid_t pid, double& cpu, const std::string& outPath) {
    int status = 0;
    rusage ru{};
    // A signal handler can interrupt the wait, so EINTR starts it again instead of counting as the
    // tool's end.
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    // Adds to cpu instead of replacing it, so Singles can total sixteen processes in one variable.
    // With 1 s + 250000 us of user time and 0 s + 500000 us of system time, 1.75 is added.
    cpu += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // Only a normal exit with status 0 counts; otherwise the ends of both output files are printed
    // to show why. The CPU time has been added by then in either case.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "station_bench: kavo-flash ended with status %d:\n%s%s\n", status,
                     kvtest::Tail(kvtest::ReadFile(outPath), 5).c_str(),
                     kvtest::Tail(kvtest::ReadFile(outPath + ".err"), 5).c_str());
        return false;
    }
    return true;
}

// The simulators of one side in one round. Start must succeed before Ptys or Check is used, since
// both vectors are filled there, with index i belonging to phone i. The Tools object is held by
// reference and must outlive this one.
class Phones {
public:
    Phones(const kvbench::Tools& tools, const std::string& dir) : tools_(tools), dir_(dir) {
        ::mkdir(dir_.c_str(), 0755);
        ::mkdir((dir_ + "/map").c_str(), 0755);
    }
    // Sixteen phones, published in the side's map (station) or on their ptys only (singles).
    bool Start(const kvbench::Firmware& fw, bool publish) {
        for (int i = 0; i < kPhones; ++i) {
            // Each phone has its own directory, so the outputs and summaries of the sixteen do not
            // overwrite each other. The --com numbers run from 10 to 25.
            const std::string d = dir_ + "/phone" + std::to_string(i);
            ::mkdir(d.c_str(), 0755);
            std::vector<std::string> argv = {tools_.sim,
                                             "--device",
                                             std::to_string(i),
                                             "--com",
                                             std::to_string(10 + i),
                                             "--pit",
                                             fw.pit,
                                             "--out-dir",
                                             d + "/out",
                                             "--summary",
                                             d + "/summary",
                                             "--timeout-ms",
                                             "600000",
                                             "--quiet"};
            if (publish)
                argv.insert(argv.end(), {"--publish", "--map-dir", dir_ + "/map"});
            sims_.push_back(std::make_unique<kvtest::Child>());
            if (!sims_.back()->Start(argv, {}, d + "/sim.stdout", d + "/sim.stderr"))
                return false;
            // The simulator's first output line is taken as its pty name. Waiting for it here
            // means that each phone has announced itself before the next one starts, and that all
            // have done so when Start returns true.
            std::string pty = kvtest::WaitForFirstLine(d + "/sim.stdout", 20000);
            if (pty.empty())
                return false;
            ptys_.push_back(pty);
        }
        return true;
    }
    // Every phone ended cleanly with the whole image stored.
    bool Check() {
        bool ok = true;
        for (int i = 0; i < kPhones; ++i) {
            const std::string d = dir_ + "/phone" + std::to_string(i);
            int status = sims_[size_t(i)]->Wait(60000);
            kvtest::SimSummary s;
            // A clean exit is not enough: the summary must also report exactly 4194304 stored
            // bytes. A bad phone clears ok but the loop goes on, so each simulator is waited for
            // and each failure is reported.
            if (status != 0 || !s.Load(d + "/summary") ||
                s.Number("stored-bytes") != long(kImage)) {
                std::fprintf(stderr, "station_bench: phone %d: status %d, %ld bytes stored\n", i,
                             status, s.Number("stored-bytes"));
                ok = false;
            }
        }
        return ok;
    }
    const std::vector<std::string>& Ptys() const { return ptys_; }
    std::string Map() const { return dir_ + "/map"; }
    const std::string& Dir() const { return dir_; }

private:
    const kvbench::Tools& tools_;
    std::string dir_;
    std::vector<std::unique_ptr<kvtest::Child>> sims_;
    std::vector<std::string> ptys_;
};

// Shared by both sides, so they flash the same package with the same options and differ only in
// how the phones are chosen.
std::vector<std::string> PackageArgs(const kvbench::Firmware& fw) {
    return {"--json", "--slot0", fw.tar, "--pit", fw.pit};
}

Costs Station(const kvbench::Tools& tools, const std::string& dir, const kvbench::Firmware& fw) {
    Costs c;
    Phones phones(tools, dir);
    if (!phones.Start(fw, true))
        return c;
    std::vector<std::string> args = {KAVO_FLASH_PATH, "--library", tools.library,
                                     "--all",         "--count",   std::to_string(kPhones)};
    for (const auto& a : PackageArgs(fw))
        args.push_back(a);
    const std::string out = dir + "/station.jsonl";
    // The clock starts after all phones are up, so starting the simulators is not part of the
    // measured time.
    const double begin = Now();
    pid_t pid =
        SpawnTool(args, {"KAVO3HOME_SERIALCOMM=" + phones.Map(), "KAVO3HOME_TIME_SCALE=100"}, out);
    if (pid < 0)
        return c;
    bool ok = Reap(pid, c.cpuSeconds, out);
    c.seconds = Now() - begin;
    // Check stands first so that it runs, and waits for the simulators, even when the tool has
    // failed.
    c.ok = phones.Check() && ok;
    return c;
}

Costs Singles(const kvbench::Tools& tools, const std::string& dir, const kvbench::Firmware& fw) {
    Costs c;
    Phones phones(tools, dir);
    if (!phones.Start(fw, false))
        return c;
    std::vector<pid_t> pids;
    const double begin = Now();
    for (int i = 0; i < kPhones; ++i) {
        std::vector<std::string> args = {KAVO_FLASH_PATH, "--library", tools.library, "--port",
                                         phones.Ptys()[size_t(i)]};
        for (const auto& a : PackageArgs(fw))
            args.push_back(a);
        // A failed start is stored as -1 and the remaining runs are still launched. Each run
        // writes to its own file, which Reap reads back by the same index.
        pids.push_back(
            SpawnTool(args, {"KAVO3HOME_SERIALCOMM=" + phones.Map(), "KAVO3HOME_TIME_SCALE=100"},
                      dir + "/single" + std::to_string(i) + ".jsonl"));
    }
    bool ok = true;
    // The pid test comes first because waiting on -1 would collect any child. The earlier ok comes
    // last so that one failure does not keep the later processes from being reaped.
    for (int i = 0; i < kPhones; ++i)
        ok = pids[size_t(i)] > 0 &&
             Reap(pids[size_t(i)], c.cpuSeconds, dir + "/single" + std::to_string(i) + ".jsonl") &&
             ok;
    // Reaping in start order does not distort this: the loop ends only once the last run has
    // exited, whichever that was.
    c.seconds = Now() - begin;
    c.ok = phones.Check() && ok;
    return c;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = benchrounds::RoundsArgument(argc, argv, 5);
    kvbench::Tools tools;
    kvtest::TempDir dir;
    kvbench::Firmware fw;
    if (dir.Path().empty() || !kvbench::MakeFirmware(dir, kImage, fw)) {
        std::fprintf(stderr, "station_bench: cannot prepare the package\n");
        return 2;
    }
    std::vector<double> stationRate, singleRate, rateRatio, stationCpu, singleCpu, cpuRatio;
    for (int round = 0; round < rounds; ++round) {
        // Indexed by side, not by running order: 0 is the station and 1 the single runs, whichever
        // went first.
        Costs side[2];
        for (size_t s : benchrounds::RoundOrder(2, round)) {
            // A fresh directory for each round and side, such as round0-1, keeps summaries and map
            // entries of an earlier run from being read as this one's.
            const std::string d = dir / ("round" + std::to_string(round) + "-" + std::to_string(s));
            side[s] = s == 0 ? Station(tools, d, fw) : Singles(tools, d, fw);
            if (!side[s].ok) {
                std::fprintf(stderr, "station_bench: round %d, %s failed\n", round,
                             s == 0 ? "the station" : "the single runs");
                return 1;
            }
        }
        const double bytes = double(kImage) * kPhones;
        // Rates are in units of 10^6 bytes: 67108864 bytes in 2 s give about 33.6 MB/s.
        stationRate.push_back(bytes / side[0].seconds / 1e6);
        singleRate.push_back(bytes / side[1].seconds / 1e6);
        // Both sides move the same bytes, so the throughput ratio is the inverse ratio of the
        // times: 2 s for the station and 3 s for the single runs give 1.5.
        rateRatio.push_back(side[1].seconds / side[0].seconds);
        // The side's total is divided among the phones and turned into milliseconds: 0.8 s over 16
        // phones is 50 ms each.
        stationCpu.push_back(side[0].cpuSeconds / kPhones * 1000);
        singleCpu.push_back(side[1].cpuSeconds / kPhones * 1000);
        // Station over single runs without inversion, so here a lower value favours the station,
        // opposite to the throughput ratio.
        cpuRatio.push_back(side[0].cpuSeconds / side[1].cpuSeconds);
    }
    std::printf("%d phones of %zu MiB: one station against %d single runs at once, %d "
                "interleaved rounds\n",
                kPhones, kImage >> 20, kPhones, rounds);
    benchrounds::PrintFigure("station, all phones together", stationRate, "MB/s");
    benchrounds::PrintFigure("single runs, all phones together", singleRate, "MB/s");
    benchrounds::PrintFigure("station, CPU time per phone", stationCpu, "ms");
    benchrounds::PrintFigure("single runs, CPU time per phone", singleCpu, "ms");
    benchrounds::PrintRatio("station / single runs, throughput of all phones", rateRatio,
                            "above 1: the station is faster");
    benchrounds::PrintRatio("station / single runs, CPU time per phone", cpuRatio,
                            "below 1: the station costs less");
    return 0;
}
