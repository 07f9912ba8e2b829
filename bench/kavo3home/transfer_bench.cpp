// Benchmark (not a test): a 64 MiB image through download-sim with the real library, against
// the floor that the protocol's fixed pauses allow (25 ms per 131072-byte chunk).
// Prints the ratio measured in this run; the goal is at most 3 % above the floor.
#include "transfer_common.h"

#include "format/packet.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// What one pause of `ms` really takes on this machine (the library pauses with plain sleeps).
double PauseMs(long ms) {
    constexpr int kReps = 40;
    auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) {
        timespec t{0, ms * 1000000};
        nanosleep(&t, nullptr);
    }
    return MsSince(start) / kReps;
}

// What writing one chunk (CHUNK_SIZE) into a pty costs when the other side reads as fast as
// it can: the part of a chunk's time that no host or device can avoid on a pty.
double PtyChunkMs() {
    constexpr int kReps = 64;
    constexpr size_t kChunk = CHUNK_SIZE;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        return -1;
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return -1;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::thread reader([&] {
        std::vector<char> buf(kChunk);
        size_t total = 0;
        while (total < kChunk * kReps) {
            ssize_t k = read(master, buf.data(), buf.size());
            if (k <= 0)
                break;
            total += size_t(k);
        }
    });
    std::vector<char> chunk(kChunk, 'x');
    auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) {
        for (size_t off = 0; off < kChunk;) {
            ssize_t k = write(slave, chunk.data() + off, kChunk - off);
            if (k <= 0)
                break;
            off += size_t(k);
        }
    }
    double ms = MsSince(start) / kReps;
    reader.join();
    close(slave);
    close(master);
    return ms;
}

} // namespace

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
    // The same floor as this machine can run it: real pause lengths plus the pty's own cost of
    // moving a chunk, measured now.
    double p10 = PauseMs(10), p5 = PauseMs(5), pty = PtyChunkMs();
    double machineFloor = double(r.chunks) * (2 * p10 + p5 + pty);
    std::printf("this machine: a 10 ms pause takes %.3f ms, a 5 ms pause %.3f ms, a chunk through "
                "a pty %.3f ms\n",
                p10, p5, pty);
    std::printf("ratio to what this machine allows (%.0f ms): %.4f (%.2f %% above)\n", machineFloor,
                r.transferMs / machineFloor, (r.transferMs / machineFloor - 1) * 100);
    return 0;
}
