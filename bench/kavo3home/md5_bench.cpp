// Benchmark (not a test): MD5 check of a 512 MiB package by the library's CMD5 against md5sum
// on the same file, warm cache: whole process against whole process (`kavo-flash list` checks
// the package), and the engine's check in this process; and the check's peak memory. Prints
// min / median / max over interleaved rounds; exits 0 unless the setup fails.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A one-member ustar archive of `size` pseudo-random bytes, written directly.
bool WriteTar(const std::string& path, const char* member, uint64_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    char header[512];
    kvbench::UstarHeader(header, member, size);
    std::fwrite(header, 1, 512, f);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint64_t left = size;
    while (left > 0) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const size_t n = size_t(std::min<uint64_t>(left, block.size() * 8));
        std::fwrite(block.data(), 1, n, f);
        left -= n;
    }
    std::vector<char> tail(1024 + (512 - size % 512) % 512, 0);
    std::fwrite(tail.data(), 1, tail.size(), f);
    return std::fclose(f) == 0;
}

long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

bool CheckPackage(const std::string& path, double* seconds) {
    CDownloadEngine engine(nullptr, 0);
    std::wstring wide(path.begin(), path.end());
    const auto t0 = Clock::now();
    const bool ok = engine.AnalyzeMd5Package(wide.c_str(), engine.fileLists[0], 0);
    *seconds = Seconds(t0, Clock::now());
    return ok && engine.fileLists[0].size() == 1;
}

} // namespace

int main(int argc, char** argv) {
    // Child mode: one check, then the growth of the peak resident size it caused.
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) {
        const long before = PeakKiB();
        double s = 0;
        if (!CheckPackage(argv[2], &s))
            return 1;
        std::printf("%ld\n", PeakKiB() - before);
        return 0;
    }
    const int rounds = benchrounds::RoundsArgument(argc, argv, 7);
    char tmpl[] = "/tmp/kavo-bench-md5-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    const std::string tar = dir + "/bench.tar", package = tar + ".md5";
    const uint64_t kPackage = 512ull << 20;
    int result = 1;
    do {
        if (!WriteTar(tar, "system.img", kPackage - 512 - 1024)) {
            std::fprintf(stderr, "cannot write %s\n", tar.c_str());
            break;
        }
        // The MD5 line as md5sum writes it; this first run also warms the cache.
        if (Run({"sh", "-c",
                 "cd '" + dir +
                     "' && md5sum bench.tar >> bench.tar && "
                     "mv bench.tar bench.tar.md5"}) != 0) {
            std::fprintf(stderr, "md5sum failed\n");
            break;
        }
        // Each round runs the three sides in a rotated order: md5sum and `kavo-flash list`
        // (which checks the package with the library's CMD5) as whole processes, and the
        // engine's check in this process. The process start is part of both whole-process
        // figures; the empty-file md5sum run shows how much it is.
        std::vector<double> tool, peer, engine, start, wholeRatio, engineRatio;
        bool ok = true;
        const std::string empty = dir + "/empty";
        std::fclose(std::fopen(empty.c_str(), "wb"));
        for (int round = 0; round < rounds && ok; ++round) {
            double t[3] = {0, 0, 0};
            for (size_t side : benchrounds::RoundOrder(3, round)) {
                const auto t0 = Clock::now();
                if (side == 0)
                    ok = ok && Run({"md5sum", package}) == 0;
                else if (side == 1)
                    ok = ok && Run({KAVO_FLASH_PATH, "list", package}) == 0;
                else
                    ok = ok && CheckPackage(package, &t[2]);
                if (side != 2)
                    t[side] = Seconds(t0, Clock::now());
            }
            const auto t0 = Clock::now();
            ok = ok && Run({"md5sum", empty}) == 0;
            start.push_back(Seconds(t0, Clock::now()) * 1e3);
            peer.push_back(t[0]);
            tool.push_back(t[1]);
            engine.push_back(t[2]);
            wholeRatio.push_back(t[0] / t[1]);
            engineRatio.push_back(t[0] / t[2]);
        }
        if (!ok) {
            std::fprintf(stderr, "check failed\n");
            break;
        }
        const std::string peakOut = dir + "/peak.txt";
        if (Run({argv[0], "--peak", package}, peakOut.c_str()) != 0) {
            std::fprintf(stderr, "peak measurement failed\n");
            break;
        }
        std::ifstream in(peakOut);
        long peakKiB = -1;
        in >> peakKiB;
        const double mib = double(kPackage) / (1 << 20);
        auto rate = [mib](std::vector<double> v) {
            for (double& x : v)
                x = mib / x;
            return v;
        };
        std::printf("md5 check, 512 MiB package, warm cache, %d interleaved rounds\n", rounds);
        benchrounds::PrintFigure("md5sum (whole process)", rate(peer), "MiB/s", "%.0f");
        benchrounds::PrintFigure("kavo-flash list (whole process, CMD5)", rate(tool), "MiB/s",
                                 "%.0f");
        benchrounds::PrintFigure("CMD5 (engine check, in this process)", rate(engine), "MiB/s",
                                 "%.0f");
        benchrounds::PrintFigure("md5sum of an empty file (process start)", start, "ms");
        benchrounds::PrintRatio("md5sum / kavo-flash list time, whole processes", wholeRatio,
                                "goal >= 0.95");
        benchrounds::PrintRatio("md5sum / CMD5 engine check time", engineRatio,
                                "md5sum's figure includes its process start");
        std::printf("  peak memory growth of the check: %.1f MiB (bound: 10 MiB buffer + 8 MiB"
                    " = 18 MiB)\n",
                    double(peakKiB) / 1024.0);
        result = 0;
    } while (false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}
