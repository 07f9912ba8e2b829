// Benchmark (not a test): a 32 MiB image through download-sim with the real library, against
// the floor that the protocol's fixed pauses allow (25 ms per 131072-byte chunk), against what
// this machine's pauses and pty take, and against an ideal host: one that does only the
// designed pauses and the chunk writes and acknowledgement reads on a pty of the same kind,
// with a device that only reads and acknowledges. The download and the ideal host alternate
// in each round (their order rotated); prints min / median / max over the rounds.
#include "rounds.h"
#include "transfer_common.h"

#include "format/packet.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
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

// A raw pty pair: `host` is the side a serial channel opens, `device` the other.
struct PtyPair {
    int host = -1, device = -1;
    bool Open() {
        device = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (device < 0 || grantpt(device) != 0 || unlockpt(device) != 0 ||
            ptsname_r(device, name, sizeof name) != 0)
            return false;
        host = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (host < 0)
            return false;
        termios t{};
        tcgetattr(host, &t);
        cfmakeraw(&t);
        tcsetattr(host, TCSANOW, &t);
        return true;
    }
    ~PtyPair() {
        if (host >= 0)
            close(host);
        if (device >= 0)
            close(device);
    }
};

void SleepMs(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool WriteAll(int fd, const char* data, size_t size) {
    for (size_t off = 0; off < size;) {
        ssize_t k = write(fd, data + off, size - off);
        if (k <= 0)
            return false;
        off += size_t(k);
    }
    return true;
}

// `chunks` chunks the way the design paces them and nothing else: 10 ms, the chunk, 5 ms, the
// wait for the acknowledgement, 10 ms, its read. The device thread reads each whole chunk and
// answers at once. Returns the host's time in ms, or -1.
double IdealHostMs(long chunks) {
    PtyPair pty;
    if (!pty.Open())
        return -1;
    std::thread device([&] {
        std::vector<char> buf(CHUNK_SIZE);
        const char ack[RESPONSE_PACKET_SIZE] = {};
        for (long c = 0; c < chunks; ++c) {
            for (size_t got = 0; got < CHUNK_SIZE;) {
                ssize_t k = read(pty.device, buf.data(), CHUNK_SIZE - got);
                if (k <= 0)
                    return;
                got += size_t(k);
            }
            if (!WriteAll(pty.device, ack, sizeof ack))
                return;
        }
    });
    std::vector<char> chunk(CHUNK_SIZE, 'x');
    bool ok = true;
    auto start = Clock::now();
    for (long c = 0; c < chunks && ok; ++c) {
        SleepMs(10);
        ok = WriteAll(pty.host, chunk.data(), chunk.size());
        SleepMs(5);
        pollfd p{pty.host, POLLIN, 0};
        ok = ok && poll(&p, 1, 1000) == 1;
        SleepMs(10);
        char ack[RESPONSE_PACKET_SIZE];
        for (size_t got = 0; ok && got < sizeof ack;) {
            ssize_t k = read(pty.host, ack + got, sizeof ack - got);
            ok = k > 0;
            got += ok ? size_t(k) : 0;
        }
    }
    const double ms = MsSince(start);
    device.join();
    return ok ? ms : -1;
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
    std::vector<double> transfer, ideal, toIdeal, toFloor, toMachine, p10s, p5s, ptys;
    long chunks = long((kImage + CHUNK_SIZE - 1) / CHUNK_SIZE);
    for (int round = 0; round < rounds; ++round) {
        kvbench::DownloadResult r;
        double idealMs = -1;
        for (size_t side : benchrounds::RoundOrder(2, round)) {
            if (side == 1) {
                idealMs = IdealHostMs(chunks);
                continue;
            }
            kvbench::Download d(tools, dir, round);
            if (!d.StartSim(fw) || !d.StartHost(fw)) {
                std::fprintf(stderr, "transfer_bench: cannot start download-sim or kavo-host\n");
                return 2;
            }
            r = d.Finish(fw);
            if (!r.ok) {
                std::fprintf(stderr, "transfer_bench: %s\n", r.problem.c_str());
                return 1;
            }
        }
        if (idealMs <= 0 || r.chunks != chunks) {
            std::fprintf(stderr, "transfer_bench: the ideal host failed, or the chunk counts "
                                 "differ\n");
            return 1;
        }
        const double p10 = PauseMs(10), p5 = PauseMs(5), pty = PtyChunkMs();
        transfer.push_back(r.transferMs);
        ideal.push_back(idealMs);
        toIdeal.push_back(r.transferMs / idealMs);
        toFloor.push_back(r.transferMs / kvbench::FloorMs(r.chunks));
        toMachine.push_back(r.transferMs / (double(r.chunks) * (2 * p10 + p5 + pty)));
        p10s.push_back(p10);
        p5s.push_back(p5);
        ptys.push_back(pty);
    }
    std::printf("transfer of %zu MiB (%ld chunks of 131072 bytes), %d rounds\n", kImage >> 20,
                chunks, rounds);
    benchrounds::PrintFigure("transfer at the device", transfer, "ms", "%.0f");
    benchrounds::PrintFigure("the ideal host", ideal, "ms", "%.0f");
    benchrounds::PrintFigure("a 10 ms pause on this machine", p10s, "ms");
    benchrounds::PrintFigure("a 5 ms pause on this machine", p5s, "ms");
    benchrounds::PrintFigure("a chunk through a pty", ptys, "ms");
    benchrounds::PrintRatio("transfer / an ideal host on a pty (only the designed pauses)", toIdeal,
                            "goal <= 1.01");
    benchrounds::PrintRatio("transfer / the fixed pauses (25 ms a chunk)", toFloor, "goal <= 1.03");
    benchrounds::PrintRatio("transfer / this machine's pauses and pty cost", toMachine,
                            "1 is a host that only pauses and writes");
    return 0;
}
