// Benchmark (not a test): eight downloads at once, each host with its own simulator, against
// one download alone. Throughput is counted at the devices, from the first group request to the
// last group's answer. Prints the ratio measured in this run; the goal is at least 7x.
#include "transfer_common.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr int kParallel = 8;
constexpr size_t kImage = 32u << 20;

} // namespace

int main() {
    kvbench::Tools tools;
    kvtest::TempDir dir;
    kvbench::Firmware fw;
    if (dir.Path().empty() || !kvbench::MakeFirmware(dir, kImage, fw)) {
        std::fprintf(stderr, "parallel_bench: cannot prepare the package\n");
        return 2;
    }

    kvbench::Download single(tools, dir, 0);
    if (!single.StartSim(fw) || !single.StartHost(fw)) {
        std::fprintf(stderr, "parallel_bench: cannot start the single download\n");
        return 2;
    }
    kvbench::DownloadResult one = single.Finish(fw);
    if (!one.ok) {
        std::fprintf(stderr, "parallel_bench: single download: %s\n", one.problem.c_str());
        return 1;
    }
    double singleRate = double(kImage) / one.transferMs;

    std::vector<std::unique_ptr<kvbench::Download>> many;
    for (int i = 1; i <= kParallel; ++i) {
        many.push_back(std::make_unique<kvbench::Download>(tools, dir, i));
        if (!many.back()->StartSim(fw)) {
            std::fprintf(stderr, "parallel_bench: cannot start simulator %d\n", i);
            return 2;
        }
    }
    for (auto& d : many) {
        if (!d->StartHost(fw)) {
            std::fprintf(stderr, "parallel_bench: cannot start a host\n");
            return 2;
        }
    }
    double begin = 1e300, end = 0;
    for (auto& d : many) {
        kvbench::DownloadResult r = d->Finish(fw);
        if (!r.ok) {
            std::fprintf(stderr, "parallel_bench: %s\n", r.problem.c_str());
            return 1;
        }
        begin = std::min(begin, r.beginMs);
        end = std::max(end, r.endMs);
    }
    double aggregateRate = double(kImage) * kParallel / (end - begin);
    double ratio = aggregateRate / singleRate;
    std::printf("one download of %zu MiB: %.0f ms (%.2f MB/s)\n", kImage >> 20, one.transferMs,
                singleRate / 1000);
    std::printf("%d at once: %.0f ms from the first group to the last (%.2f MB/s in all)\n",
                kParallel, end - begin, aggregateRate / 1000);
    std::printf("aggregate throughput against one download: %.2fx (goal >= 7x): %s\n", ratio,
                ratio >= 7 ? "met" : "missed");
    return 0;
}
