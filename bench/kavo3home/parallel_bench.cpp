// Benchmark (not a test): eight downloads at once, each host with its own simulator, against
// one download alone, in rounds that alternate which runs first. Throughput is counted at the
// devices, from the first group request to the last group's answer. Prints min / median / max
// of the ratio over the rounds; the goal is at least 7x.
#include "rounds.h"
#include "transfer_common.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr int kParallel = 8;
constexpr size_t kImage = 16u << 20;

// One download alone: its throughput at the device, bytes per ms.
bool Single(const kvbench::Tools& tools, const kvtest::TempDir& dir, const kvbench::Firmware& fw,
            int index, double* rate) {
    kvbench::Download single(tools, dir, index);
    if (!single.StartSim(fw) || !single.StartHost(fw)) {
        std::fprintf(stderr, "parallel_bench: cannot start the single download\n");
        return false;
    }
    kvbench::DownloadResult one = single.Finish(fw);
    if (!one.ok) {
        std::fprintf(stderr, "parallel_bench: single download: %s\n", one.problem.c_str());
        return false;
    }
    *rate = double(kImage) / one.transferMs;
    return true;
}

// kParallel downloads at once: their throughput together, from the first group request to
// the last group's answer.
bool Many(const kvbench::Tools& tools, const kvtest::TempDir& dir, const kvbench::Firmware& fw,
          int firstIndex, double* rate) {
    std::vector<std::unique_ptr<kvbench::Download>> many;
    for (int i = 0; i < kParallel; ++i) {
        many.push_back(std::make_unique<kvbench::Download>(tools, dir, firstIndex + i));
        if (!many.back()->StartSim(fw)) {
            std::fprintf(stderr, "parallel_bench: cannot start simulator %d\n", i);
            return false;
        }
    }
    for (auto& d : many) {
        if (!d->StartHost(fw)) {
            std::fprintf(stderr, "parallel_bench: cannot start a host\n");
            return false;
        }
    }
    double begin = 1e300, end = 0;
    bool ok = true;
    for (auto& d : many) {
        kvbench::DownloadResult r = d->Finish(fw);
        if (!r.ok) {
            std::fprintf(stderr, "parallel_bench: %s\n", r.problem.c_str());
            ok = false;
        }
        begin = std::min(begin, r.beginMs);
        end = std::max(end, r.endMs);
    }
    *rate = double(kImage) * kParallel / (end - begin);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = benchrounds::RoundsArgument(argc, argv, 7);
    kvbench::Tools tools;
    kvtest::TempDir dir;
    kvbench::Firmware fw;
    if (dir.Path().empty() || !kvbench::MakeFirmware(dir, kImage, fw)) {
        std::fprintf(stderr, "parallel_bench: cannot prepare the package\n");
        return 2;
    }
    // Rounds alternate which of the two runs first.
    std::vector<double> single, together, ratio;
    for (int round = 0; round < rounds; ++round) {
        double rate[2] = {0, 0};
        for (size_t side : benchrounds::RoundOrder(2, round)) {
            const int index = round * (kParallel + 1) + (side == 0 ? 0 : 1);
            if (!(side == 0 ? Single(tools, dir, fw, index, &rate[0])
                            : Many(tools, dir, fw, index, &rate[1])))
                return 1;
        }
        single.push_back(rate[0] / 1000);
        together.push_back(rate[1] / 1000);
        ratio.push_back(rate[1] / rate[0]);
    }
    std::printf("one download of %zu MiB against %d at once, %d interleaved rounds\n", kImage >> 20,
                kParallel, rounds);
    benchrounds::PrintFigure("one download", single, "MB/s");
    benchrounds::PrintFigure(std::to_string(kParallel) + " at once, in all", together, "MB/s");
    benchrounds::PrintRatio(std::to_string(kParallel) + " at once / one download, throughput",
                            ratio, "goal >= 7");
    return 0;
}
