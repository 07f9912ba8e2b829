// Benchmark (not a test): listing a 1 GiB tar package of 1,000 members, `kavo-flash list`
// against `tar -tf` on the same file, each a whole process started the same way, in rounds
// that alternate which runs first. Prints min / median / max of the ratio over the rounds.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/download_engine.h"
#include "rounds.h"

namespace {

using kvbench::Clock;
using kvbench::Run;
using kvbench::Seconds;

// 1,000 members of 1 MiB + 1 byte (every member ends in a partial block).
bool WriteTar(const std::string& path, int members, uint64_t memberSize) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<char> data(memberSize + (512 - memberSize % 512) % 512, 0);
    for (size_t i = 0; i < memberSize; ++i)
        data[i] = char(i * 131 + 7);
    char h[512];
    for (int m = 0; m < members; ++m) {
        kvbench::UstarHeader(h, "part" + std::to_string(m) + ".img", memberSize);
        std::fwrite(h, 1, 512, f);
        std::fwrite(data.data(), 1, data.size(), f);
    }
    std::vector<char> end(10240, 0);
    std::fwrite(end.data(), 1, end.size(), f);
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = benchrounds::RoundsArgument(argc, argv, 7);
    char tmpl[] = "/tmp/kavo-bench-list-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl, tar = dir + "/firmware.tar";
    const int kMembers = 1000;
    const uint64_t kMemberSize = (1ull << 20) + 1;
    const int kRuns = 10;
    int result = 1;
    do {
        if (!WriteTar(tar, kMembers, kMemberSize)) {
            std::fprintf(stderr, "cannot write %s\n", tar.c_str());
            break;
        }
        // Both sides are whole processes that open the package and print its member list;
        // the rounds alternate which one runs first.
        const std::string toolOut = dir + "/tool.out", tarOut = dir + "/tar.out";
        std::vector<double> tool, peer, ratio, engine;
        bool ok = Run({"tar", "-tf", tar}) == 0 && Run({KAVO_FLASH_PATH, "list", tar}) == 0;
        for (int round = 0; round < rounds && ok; ++round) {
            // A listing takes milliseconds: a round is kRuns alternating pairs, summed.
            double t[2] = {0, 0};
            for (int run = 0; run < kRuns; ++run) {
                for (size_t side : benchrounds::RoundOrder(2, round + run)) {
                    const auto t0 = Clock::now();
                    ok = ok && (side == 0 ? Run({KAVO_FLASH_PATH, "list", tar}, toolOut.c_str())
                                          : Run({"tar", "-tf", tar}, tarOut.c_str())) == 0;
                    t[side] += Seconds(t0, Clock::now());
                }
            }
            tool.push_back(t[0]);
            peer.push_back(t[1]);
            ratio.push_back(t[1] / t[0]);
            // The library's own analysis in this process, for reference: it has no peer here.
            CDownloadEngine e(nullptr, 0);
            const std::wstring wide(tar.begin(), tar.end());
            const auto t0 = Clock::now();
            ok = ok && e.AnalyzeTarPackage(wide.c_str(), e.fileLists[0], 0) &&
                 e.fileLists[0].size() == size_t(kMembers);
            engine.push_back(Seconds(t0, Clock::now()));
        }
        if (!ok) {
            std::fprintf(stderr, "listing failed\n");
            break;
        }
        // Both printed every member.
        const auto lines = [](const std::string& path, const char* prefix) {
            std::ifstream in(path);
            std::string line;
            int n = 0;
            while (std::getline(in, line))
                n += line.find(prefix) != std::string::npos;
            return n;
        };
        if (lines(tarOut, "part") != kMembers || lines(toolOut, "part") != kMembers) {
            std::fprintf(stderr, "a listing misses members\n");
            break;
        }
        std::printf("list, 1 GiB tar package with %d members, whole process against whole "
                    "process, %d interleaved rounds\n",
                    kMembers, rounds);
        std::printf("  (each round: %d runs of each, alternating; the times are their sums)\n",
                    kRuns);
        benchrounds::PrintFigure("kavo-flash list", tool, "s", "%.4f");
        benchrounds::PrintFigure("tar -tf", peer, "s", "%.4f");
        benchrounds::PrintFigure("library analysis in this process (no peer)", engine, "s", "%.4f");
        benchrounds::PrintRatio("tar -tf / kavo-flash list time", ratio,
                                "above 1: kavo-flash faster");
        result = 0;
    } while (false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}
