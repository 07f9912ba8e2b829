// Shared by the transfer benchmarks.
#include "transfer_common.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

namespace kvbench {

// The image has to be on disk before tar runs, and false means a write or tar failed, possibly
// with `out` already partly filled.
bool MakeFirmware(const kvtest::TempDir& dir, size_t size, Firmware& out) {
    std::string members = dir / "members";
    ::mkdir(members.c_str(), 0755);
    out.image = kvtest::PatternBytes(size, 42);
    if (!kvtest::WriteBytes(members + "/system.img", out.image))
        return false;
    out.tar = dir / "firmware.tar";
    // Running tar inside the members directory keeps the entry name a bare "system.img", the name
    // the partition table gives.
    if (kvtest::RunCommand({"tar", "--format=ustar", "-cf", out.tar, "system.img"}, members,
                           120000) != 0)
        return false;
    out.pit = dir / "device.pit";
    return kvtest::WriteBytes(out.pit,
                              kvtest::BuildPit({{0, 0, 1, 0, 2048, "SYSTEM", "system.img"}}));
}

// Each index gets its own directory, so downloads under one root need distinct indexes. `tools` is
// kept by reference and must outlive this object.
Download::Download(const Tools& tools, const kvtest::TempDir& root, int index)
    : tools_(tools), dir_(root / ("download" + std::to_string(index))) {
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/map").c_str(), 0755);
}

// True only once the simulator has printed a line within 20 s, so call this before StartHost,
// which is pointed at the same map directory.
bool Download::StartSim(const Firmware& fw) {
    if (!sim_.Start({tools_.sim, "--publish", "--com", "5", "--map-dir", dir_ + "/map", "--pit",
                     fw.pit, "--out-dir", dir_ + "/out", "--summary", dir_ + "/summary",
                     "--timeout-ms", "600000", "--quiet"},
                    {}, dir_ + "/sim.stdout", dir_ + "/sim.stderr"))
        return false;
    return !kvtest::WaitForFirstLine(dir_ + "/sim.stdout", 20000).empty();
}

bool Download::StartHost(const Firmware& fw) {
    return host_.Start(
        {tools_.host, "--library", tools_.library, "--timeout", "600", "--slot0", fw.tar},
        {"KAVO3HOME_SERIALCOMM=" + dir_ + "/map", "KAVO3HOME_TIME_SCALE=100"},
        dir_ + "/host.stdout", dir_ + "/host.stderr");
}

DownloadResult Download::Finish(const Firmware& fw) {
    DownloadResult r;
    // Both programs get a 600 s limit of their own; waiting 660 s here lets the host's expire
    // first.
    int hostStatus = host_.Wait(660000);
    int simStatus = sim_.Wait(60000);
    kvtest::SimSummary s;
    if (!s.Load(dir_ + "/summary")) {
        r.problem = "no simulator summary in " + dir_;
        return r;
    }
    // Copied before the exit codes are checked, so a failed result can still carry figures; test
    // `ok` before using them.
    r.transferMs = std::stod(s.Get("transfer-ms"));
    r.beginMs = std::stod(s.Get("transfer-begin-ms"));
    r.endMs = std::stod(s.Get("transfer-end-ms"));
    r.chunks = s.Number("chunks");
    if (hostStatus != 0 || simStatus != 0) {
        r.problem = "kavo-host exit " + std::to_string(hostStatus) + ", download-sim exit " +
                    std::to_string(simStatus) + " (see " + dir_ + ")";
        return r;
    }
    if (kvtest::ReadBytes(dir_ + "/out/SYSTEM") != fw.image) {
        r.problem = "the image did not arrive unchanged";
        return r;
    }
    // Rounds add up: what the device stored goes once it is checked.
    std::error_code ignored;
    // Failed downloads return earlier and keep their output for inspection. The error_code
    // overload does not throw on a filesystem error, so a failed removal leaves the result ok.
    std::filesystem::remove_all(dir_ + "/out", ignored);
    r.ok = true;
    return r;
}

} // namespace kvbench

namespace kvtest {

// A benchmark's figures from a program that reported a fault are not figures: say so loudly.
void OnChildReport(const std::string& program, const std::string& path,
                   const std::string& reports) {
    std::fprintf(stderr, "bench: %s reported (in %s):\n%s", program.c_str(), path.c_str(),
                 reports.c_str());
}

} // namespace kvtest
