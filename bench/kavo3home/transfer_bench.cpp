// Benchmark (not a test): a 32 MiB image through download-sim with the real library, against
// the floor that the protocol's fixed pauses allow (25 ms per 131072-byte chunk) and against
// what this machine's pauses and pty take, measured in the same round. Prints min / median /
// max over the rounds; the goal is at most 3 % above the floor.
#include "rounds.h"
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

int main(int argc, char** argv) {
    const int rounds = benchrounds::RoundsArgument(argc, argv, 7);
    constexpr size_t kImage = 32u << 20;
    kvbench::Tools tools;
    kvtest::TempDir dir;
    kvbench::Firmware fw;
    if (dir.Path().empty() || !kvbench::MakeFirmware(dir, kImage, fw)) {
        std::fprintf(stderr, "transfer_bench: cannot prepare the package\n");
        return 2;
    }
    // Each round: one download, then what this machine's pauses and pty cost right now, so
    // that every ratio compares figures of the same moment.
    std::vector<double> transfer, toFloor, toMachine, p10s, p5s, ptys;
    long chunks = 0;
    for (int round = 0; round < rounds; ++round) {
        kvbench::Download d(tools, dir, round);
        if (!d.StartSim(fw) || !d.StartHost(fw)) {
            std::fprintf(stderr, "transfer_bench: cannot start download-sim or kavo-host\n");
            return 2;
        }
        kvbench::DownloadResult r = d.Finish(fw);
        if (!r.ok) {
            std::fprintf(stderr, "transfer_bench: %s\n", r.problem.c_str());
            return 1;
        }
        chunks = r.chunks;
        const double p10 = PauseMs(10), p5 = PauseMs(5), pty = PtyChunkMs();
        transfer.push_back(r.transferMs);
        toFloor.push_back(r.transferMs / kvbench::FloorMs(r.chunks));
        toMachine.push_back(r.transferMs / (double(r.chunks) * (2 * p10 + p5 + pty)));
        p10s.push_back(p10);
        p5s.push_back(p5);
        ptys.push_back(pty);
    }
    std::printf("transfer of %zu MiB (%ld chunks of 131072 bytes), %d rounds\n", kImage >> 20,
                chunks, rounds);
    benchrounds::PrintFigure("transfer at the device", transfer, "ms", "%.0f");
    benchrounds::PrintFigure("a 10 ms pause on this machine", p10s, "ms");
    benchrounds::PrintFigure("a 5 ms pause on this machine", p5s, "ms");
    benchrounds::PrintFigure("a chunk through a pty", ptys, "ms");
    benchrounds::PrintRatio("transfer / the fixed pauses (25 ms a chunk)", toFloor, "goal <= 1.03");
    benchrounds::PrintRatio("transfer / this machine's pauses and pty cost", toMachine,
                            "1 is a host that only pauses and writes");
    return 0;
}
