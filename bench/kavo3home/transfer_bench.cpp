// Benchmark (not a test): a 64 MiB image through download-sim with the real library, against
// the floor that the protocol's fixed pauses allow (25 ms per 131072-byte chunk).
// Prints the ratio measured in this run; the goal is at most 3 % above the floor.
#include "transfer_common.h"

#include <cstdio>

int main() {
    kvbench::Tools tools;
    kvtest::TempDir dir;
    kvbench::Firmware fw;
    if (dir.Path().empty() || !kvbench::MakeFirmware(dir, 64u << 20, fw)) {
        std::fprintf(stderr, "transfer_bench: cannot prepare the package\n");
        return 2;
    }
    kvbench::Download d(tools, dir, 0);
    if (!d.StartSim(fw) || !d.StartHost(fw)) {
        std::fprintf(stderr, "transfer_bench: cannot start download-sim or kavo-host\n");
        return 2;
    }
    kvbench::DownloadResult r = d.Finish(fw);
    if (!r.ok) {
        std::fprintf(stderr, "transfer_bench: %s\n", r.problem.c_str());
        return 1;
    }
    double floor = kvbench::FloorMs(r.chunks);
    double ratio = r.transferMs / floor;
    std::printf("transfer of 64 MiB (%ld chunks): %.0f ms; floor of the fixed pauses %.0f ms\n",
                r.chunks, r.transferMs, floor);
    std::printf("ratio to the floor: %.4f (%.2f %% above; goal <= 3 %%): %s\n", ratio,
                (ratio - 1) * 100, ratio <= 1.03 ? "met" : "missed");
    return 0;
}
