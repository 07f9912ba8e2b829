// Benchmark (not a test): listing a 1 GiB tar package of 1,000 members by the library's
// analysis against tar -tf on the same file. Prints the ratio measured in this run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/download_engine.h"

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

int main() {
    char tmpl[] = "/tmp/kavo-bench-list-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl, tar = dir + "/firmware.tar";
    const int kMembers = 1000;
    const uint64_t kMemberSize = (1ull << 20) + 1;
    int result = 1;
    do {
        if (!WriteTar(tar, kMembers, kMemberSize)) {
            std::fprintf(stderr, "cannot write %s\n", tar.c_str());
            break;
        }
        const std::wstring wide(tar.begin(), tar.end());
        double best = 1e9, peerBest = 1e9;
        bool ok = true;
        for (int round = 0; round < 5 && ok; ++round) {
            const auto t0 = Clock::now();
            ok = Run({"tar", "-tf", tar}) == 0;
            peerBest = std::min(peerBest, Seconds(t0, Clock::now()));
            CDownloadEngine engine(nullptr, 0);
            const auto t1 = Clock::now();
            ok = ok && engine.AnalyzeTarPackage(wide.c_str(), engine.fileLists[0], 0);
            best = std::min(best, Seconds(t1, Clock::now()));
            ok = ok && engine.fileLists[0].size() == size_t(kMembers);
        }
        if (!ok) {
            std::fprintf(stderr, "listing failed\n");
            break;
        }
        std::printf("list, 1 GiB tar package with %d members (best of 5)\n", kMembers);
        std::printf("  engine analysis: %.4f s\n", best);
        std::printf("  tar -tf        : %.4f s\n", peerBest);
        std::printf("  speed ratio engine/tar: %.1fx (goal: faster, > 1x)\n", peerBest / best);
        result = 0;
    } while (false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}
