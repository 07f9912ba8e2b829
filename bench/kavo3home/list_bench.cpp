// Benchmark (not a test): listing a 1 GiB tar package of 1,000 members by the library's
// analysis against tar -tf on the same file. Prints the ratio measured in this run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/download_engine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Header(char* h, const std::string& name, uint64_t size) {
    std::memset(h, 0, 512);
    std::strncpy(h, name.c_str(), 99);
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(h[i]);
    std::snprintf(h + 148, 8, "%06o", sum);
}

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
        Header(h, "part" + std::to_string(m) + ".img", memberSize);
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
