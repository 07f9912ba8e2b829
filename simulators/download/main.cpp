// download-sim: a phone in download mode on a pty, for host tools and end-to-end tests.
#include "channel.h"
#include "device.h"
#include "options.h"
#include "publish.h"
#include "recorder.h"
#include "wire.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Caps the table file, the dump file and the generated dump alike. 256u << 20 is 268435456, which
// still fits in 32 unsigned bits before it widens.
constexpr uint64_t kMaxServedFile = 256u << 20;

void OnSignal(int) {
    dlsim::Channel::RequestStop();
}

// Reads in 64 KiB chunks and tests the limit before each append, so a file of exactly 256 MiB
// passes and one more byte fails. On a read failure or an oversized file, out keeps what was read
// so far, so callers must use it only when the result is true.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > kMaxServedFile) {
            std::fclose(f);
            error = path + ": larger than 256 MiB";
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
    // fread returns 0 both at end of file and on an error; ferror tells them apart and has to be
    // asked before fclose ends the stream.
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok)
        error = path + ": read error";
    return ok;
}

// Opens a pty whose slave is already raw, so nothing the host sends before it configures the
// line is cooked. Returns the master descriptor, -1 on failure.
int OpenRawPty(std::string& slavePath, std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        // The message is built before close, which may overwrite errno.
        error = std::string("cannot create a pty: ") + std::strerror(errno);
        if (master >= 0)
            ::close(master);
        return -1;
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = "ptsname failed";
        ::close(master);
        return -1;
    }
    slavePath = name;
    // O_NOCTTY keeps the pty from becoming the simulator's controlling terminal. The slave is
    // opened only to set its line mode, which lasts after the close because the master stays open.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = slavePath + ": " + std::strerror(errno);
        ::close(master);
        return -1;
    }
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    // Closing our slave descriptor leaves the master reporting a hang-up until a host opens it.
    ::close(slave);
    return master;
}

// The period of 251 does not divide a power-of-two block size, so neighbouring blocks differ: byte
// 250 is 250, byte 251 is 0 and byte 256 is 5, not 0.
std::vector<uint8_t> Pattern(uint64_t size) {
    std::vector<uint8_t> v(size);
    for (uint64_t i = 0; i < size; ++i)
        v[i] = uint8_t(i % 251);
    return v;
}

} // namespace

// Exit status is 0 for a clean run or help, 1 for protocol violations, 2 for a setup or output
// failure and 3 for a timeout. Setup failures return at once, without a summary.
int main(int argc, char** argv) {
    dlsim::Options opt;
    std::string error;
    if (!dlsim::ParseOptions(argc, argv, opt, error)) {
        // A help request also comes back as a failed parse, marked by this exact error text; it
        // prints to stdout and exits 0.
        if (error == "help") {
            std::fputs(dlsim::UsageText(), stdout);
            return 0;
        }
        std::fprintf(stderr, "download-sim: %s\n%s", error.c_str(), dlsim::UsageText());
        return 2;
    }

    // Zeroed flags leave SA_RESTART off, so a signal can interrupt a blocking call instead of
    // having it resumed.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    dlsim::Channel::SetDeadlineMs(opt.timeoutMs);

    std::vector<uint8_t> table, dump;
    if (!opt.pitFile.empty()) {
        if (!ReadWholeFile(opt.pitFile, table, error)) {
            std::fprintf(stderr, "download-sim: partition table %s\n", error.c_str());
            return 2;
        }
    } else {
        table.assign(dlsim::kPitHeaderSize, 0); // a table with no entries
    }
    if (!opt.dumpFile.empty()) {
        if (!ReadWholeFile(opt.dumpFile, dump, error)) {
            std::fprintf(stderr, "download-sim: dump %s\n", error.c_str());
            return 2;
        }
    } else if (opt.dumpSize) {
        // Checked before Pattern allocates the whole dump in memory.
        if (*opt.dumpSize > kMaxServedFile) {
            std::fprintf(stderr, "download-sim: --dump-size above 256 MiB\n");
            return 2;
        }
        dump = Pattern(*opt.dumpSize);
    }
    if (!opt.outDir.empty() && !dlsim::MakeDirs(opt.outDir, error)) {
        std::fprintf(stderr, "download-sim: %s\n", error.c_str());
        return 2;
    }

    dlsim::Recorder rec;
    rec.SetQuiet(opt.quiet);
    if (!opt.logFile.empty() && !rec.OpenLog(opt.logFile)) {
        std::fprintf(stderr, "download-sim: cannot write %s\n", opt.logFile.c_str());
        return 2;
    }

    std::string slave;
    int master = OpenRawPty(slave, error);
    if (master < 0) {
        std::fprintf(stderr, "download-sim: %s\n", error.c_str());
        return 2;
    }
    // The slave path is the first line on stdout, ahead of any registry command, so a calling
    // script can read it from there.
    std::printf("%s\n", slave.c_str());

    int status = 0;
    {
        dlsim::Publisher publisher(opt, slave);
        if (opt.printWineReg)
            std::printf("%s\n", publisher.WineRegCommand().c_str());
        // Stdout is fully buffered when it is a pipe; without the flush, a script waiting for the
        // path would get nothing while sessions run.
        std::fflush(stdout);

        // Sleeps in 5 ms slices so a stop request ends the delay early. Only publishing waits; the
        // path is already printed.
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.publishDelayMs);
        while (std::chrono::steady_clock::now() < until && !dlsim::Channel::StopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!dlsim::Channel::StopRequested() &&
            (opt.publish || !opt.winePrefix.empty() || opt.wineReg)) {
            if (!publisher.Publish(error)) {
                std::fprintf(stderr, "download-sim: %s\n", error.c_str());
                ::close(master);
                return 2;
            }
            rec.Event("published");
        }

        dlsim::Channel channel(master, opt.vanishAfter, opt.gapMs);
        // The device keeps references to opt, channel and rec, so they must outlive it; being
        // declared last, it is destroyed first. table and dump are moved from and must not be used
        // afterwards.
        dlsim::Device device(opt, channel, rec, std::move(table), std::move(dump));
        unsigned served = 0;
        // A session count of 0 means no limit. A session that returns false ends the loop
        // uncounted.
        while (!dlsim::Channel::StopRequested() && (opt.sessions == 0 || served < opt.sessions)) {
            if (!device.ServeSession())
                break;
            ++served;
        }
        // The descriptor is closed here only while the channel still reports it open, since a
        // second close could hit a reused number.
        if (channel.Open())
            ::close(master);
    }

    bool timedOut = dlsim::Channel::TimedOut();
    // Violations outrank a timeout: a run with both exits 1, and the summary still receives the
    // timeout flag separately.
    if (rec.Violations() > 0)
        status = 1;
    else if (timedOut)
        status = 3;
    if (!opt.summaryFile.empty() && !rec.WriteSummary(opt.summaryFile, status, timedOut)) {
        std::fprintf(stderr, "download-sim: cannot write %s\n", opt.summaryFile.c_str());
        // A failed summary write turns only a 0 into 2, so it never hides a violation or a
        // timeout.
        if (status == 0)
            status = 2;
    }
    return status;
}
