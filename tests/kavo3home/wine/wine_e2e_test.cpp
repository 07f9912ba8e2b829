// End-to-end runs of both Windows builds under Wine: kavo-host.exe loads the real Kavo3Home.dll
// of its own width (x64 or x86), finds download-sim through the Wine registry's serial-port map
// and a COM link to its pty, and each test checks every message line the host printed and what
// the device received.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/harness.h"
#include "windows_builds.h"
#include "wine_prefix.h"

namespace {

using namespace kvtest;

using testwine::WindowsBuild;

// Runs a simulated device and a Windows host program against each other and compares both ends
// with what a session should produce. The fixture prepares the Wine prefix and clears the port's
// registry value; Run then starts the simulator, waits for its first output line, runs the host to
// its end and collects both sides in a RunResult. The tests build the expected host output from
// Msg, FrameHead and kFrameTail and compare it line by line. All tests of both builds use the same
// prefix and COM number, and TearDown stops that prefix's wineserver, so they must not run at the
// same time.
const std::string kPrefix = KAVO3HOME_WINE_PREFIX;
const std::string kSim = DOWNLOAD_SIM_PATH;
constexpr int kCom = 5;
// The step in which the tests expect progress to be reported: one DLMSG_PROGRESS line per started
// chunk of a file.
constexpr size_t kChunk = 131072;
// The port search (600 s) shrinks to 30 s, the open attempts to 50 ms apart.
const std::string kTimeScale = "KAVO3HOME_TIME_SCALE=20";

// Builds a line in the form expected from the host: Msg(4028, 5, "COM PORT") gives 4028 DLMSG_LOG
// 5 "COM PORT". The id picks the name by its distance from 4024, so it must lie between 4024 and
// 4029.
std::string Msg(unsigned id, long long lParam, const std::string& text) {
    static const char* const names[] = {"DLMSG_START", "DLMSG_COMPLETED", "DLMSG_PROGRESS",
                                        "DLMSG_ERROR", "DLMSG_LOG",       "DLMSG_END_NOTICE"};
    return std::to_string(id) + " " + names[id - 4024] + " " + std::to_string(lParam) + " \"" +
           text + "\"";
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The lines of a run up to the transfer step, and of a successful end of session.
std::vector<std::string> FrameHead(uint32_t totalBytes) {
    // The total shows up only as the lParam of the last line. The test above 2 GiB relies on this
    // order when it replaces that line.
    return {Msg(4028, kCom, "COM PORT"),
            Msg(4028, 0, "Kavo v.3 engine (ID:" + std::to_string(kCom) + ").."),
            Msg(4028, 0, "File analysis.."),
            Msg(4028, 0, "SetupConnection.."),
            Msg(4028, 0, "Initialzation.."),
            Msg(4028, 0, "Get PIT for mapping.."),
            Msg(4024, totalBytes, "Firmware update start..")};
}
// The completed line is expected twice after the end notice, whereas a failed setup in
// SessionFrame has it once.
const std::vector<std::string> kFrameTail = {Msg(4029, 102, ""), Msg(4025, 0, "Completed.."),
                                             Msg(4025, 0, "Completed..")};

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) {
        s += "  " + l + "\n";
    }
    return s;
}

// What one call of Run observed on both sides. A status still at -1 means that Run gave up before
// that program was waited for.
struct RunResult {
    int hostStatus = -1;
    bool hostTimedOut = false;
    std::vector<std::string> lines;
    std::string hostStderr;
    int simStatus = -1;
    SimSummary summary;
    std::string simLog;
};

// Holds the state of one test for one build: the scratch directory, the environment for Wine
// programs and the output directory of the latest run. Tests reach the simulator and host through
// Run, other Wine programs through RunWine or a Child of their own.
class UnderWine : public testing::TestWithParam<WindowsBuild> {
protected:
    std::string Dll() const { return GetParam().dir + "/kavo3home/Kavo3Home.dll"; }
    std::string HostExe() const { return GetParam().dir + "/tools/kavo-host/kavo-host.exe"; }
    std::string PlatformCheckExe() const {
        return GetParam().dir + "/kavo3home/check/kavo3home_platform_check.exe";
    }

    void SetUp() override {
        wine_ = testwine::FindProgram("wine");
        wineserver_ = testwine::FindProgram("wineserver");
        if (wine_.empty() || wineserver_.empty()) {
            // A skip here leaves out the test body, but GoogleTest still calls TearDown, which is
            // why started_ exists.
            GTEST_SKIP() << "wine is not installed";
        }
        for (const std::string& file : {Dll(), HostExe()}) {
            if (!Exists(file)) {
                GTEST_SKIP() << file << " is not built (cmake --preset " << GetParam().preset
                             << " && cmake --build --preset " << GetParam().preset << ")";
            }
        }
        ASSERT_TRUE(Exists(kSim)) << kSim;
        // This must be set before PreparePrefix, whose callback goes through RunWine and uses
        // env_. WINEDEBUG=-all turns off Wine's debug output, which would otherwise mix into the
        // captured stderr.
        env_ = {"WINEPREFIX=" + kPrefix, "WINEDEBUG=-all"};
        std::string why = testwine::PreparePrefix(
            kPrefix, wine_, wineserver_,
            [this](const std::vector<std::string>& argv) { return RunWine(argv, 240000); });
        ASSERT_EQ(why, "");
        // A value left by an earlier run would point the search at a stale port.
        RunWine({wine_, "reg", "delete", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", "/v",
                 "\\Device\\kvcdmdm0", "/f"},
                60000);
        // Set last, so TearDown touches the registry and the wineserver only after the prefix was
        // prepared.
        started_ = true;
    }

    void TearDown() override {
        if (started_) {
            // The registry value goes first, while the prefix is still in use; wineserver -k then
            // ends the server and the Wine processes left in the prefix. Both results are ignored,
            // since the value may already be gone.
            RunWine({wine_, "reg", "delete", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", "/v",
                     "\\Device\\kvcdmdm0", "/f"},
                    60000);
            RunWine({wineserver_, "-k"}, 60000);
        }
    }

    // Returns -1 if the program cannot be started, otherwise the status from Child::Wait. Each
    // call overwrites wine.out and wine.err, so only the latest output remains.
    int RunWine(const std::vector<std::string>& argv, long budgetMs) {
        Child child;
        if (!child.Start(argv, env_, dir_ / "wine.out", dir_ / "wine.err")) {
            return -1;
        }
        return child.Wait(budgetMs);
    }

    RunResult Run(const std::vector<std::string>& simArgs,
                  const std::vector<std::string>& hostArgs) {
        RunResult r;
        // A numbered directory per call keeps the logs and received files of several runs in one
        // test apart, as in SessionFrame.
        std::string simDir = dir_ / ("sim" + std::to_string(runs_++));
        ::mkdir(simDir.c_str(), 0755);
        std::vector<std::string> argv = {kSim,
                                         "--device",
                                         "0",
                                         "--com",
                                         std::to_string(kCom),
                                         "--wine-prefix",
                                         kPrefix,
                                         "--wine-reg",
                                         "--log",
                                         simDir + "/log",
                                         "--summary",
                                         simDir + "/summary",
                                         "--out-dir",
                                         simDir + "/out",
                                         "--timeout-ms",
                                         "200000",
                                         "--quiet"};
        // The test's own arguments come after the common ones.
        argv.insert(argv.end(), simArgs.begin(), simArgs.end());
        Child sim;
        if (!sim.Start(argv, env_, simDir + "/stdout", simDir + "/stderr")) {
            // The ASSERT macros need a function returning void, so failures here are recorded with
            // ADD_FAILURE and the result is returned as far as it got.
            ADD_FAILURE() << "download-sim did not start";
            return r;
        }
        // The host starts only once the simulator has printed a full line; started together, it
        // could search for the port too early. A missing line fails the test, but the run goes on
        // so that its output can be shown.
        EXPECT_FALSE(WaitForFirstLine(simDir + "/stdout", 60000).empty())
            << ReadFile(simDir + "/stderr");

        std::vector<std::string> hostArgv = {wine_, HostExe(), "--timeout", "150"};
        hostArgv.insert(hostArgv.end(), hostArgs.begin(), hostArgs.end());
        std::vector<std::string> hostEnv = env_;
        // Only the host gets the time scale; the simulator was started with env_ alone.
        hostEnv.push_back(kTimeScale);
        Child host;
        if (!host.Start(hostArgv, hostEnv, simDir + "/host.out", simDir + "/host.err")) {
            ADD_FAILURE() << "wine did not start";
            return r;
        }
        // The simulator's own limit of 200 s ends before this budget of 240 s, so a stuck session
        // loses its device before the host is killed.
        r.hostStatus = host.Wait(240000);
        r.hostTimedOut = host.TimedOut();
        for (std::string line : SplitLines(ReadFile(simDir + "/host.out"))) {
            // Windows text output ends lines with "\r\n" and SplitLines cuts only at '\n'. The
            // '\r' has to go before the test for an empty line, or blank lines would be kept.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                r.lines.push_back(line);
            }
        }
        r.hostStderr = ReadFile(simDir + "/host.err");
        r.simStatus = sim.Wait(60000);
        // Summary and log are read after the simulator has been waited for, so they are no longer
        // being written.
        r.summary.Load(simDir + "/summary");
        r.simLog = ReadFile(simDir + "/log");
        // Names the files of the latest run only; a test that runs twice must check them before
        // the next call.
        simOut_ = simDir + "/out";
        return r;
    }

    TempDir dir_;
    std::string wine_;
    std::string wineserver_;
    std::vector<std::string> env_;
    bool started_ = false;
    int runs_ = 0;
    std::string simOut_;
};

// The framework layer's contract check, built for Windows, run in a scratch directory.
TEST_P(UnderWine, PlatformLayerKeepsItsContract) {
    if (!Exists(PlatformCheckExe())) {
        GTEST_SKIP() << PlatformCheckExe() << " is not built";
    }
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // Child::Start has no working directory parameter and a child inherits the test's own. The
    // directory is changed just for the spawn and restored before the start is checked, so a
    // failed start does not leave later tests in the scratch directory.
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0); // the check writes its files where it runs
    Child check;
    std::vector<std::string> env = env_;
    env.push_back("KAVO3HOME_TIME_SCALE=100");
    bool started =
        check.Start({wine_, PlatformCheckExe()}, env, dir_ / "check.out", dir_ / "check.err");
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(check.Wait(120000), 0)
        << ReadFile(dir_ / "check.out") << ReadFile(dir_ / "check.err");
    // Exit status 0 alone is not enough; the closing line shows that the program got to its end.
    EXPECT_NE(ReadFile(dir_ / "check.out").find("all checks passed"), std::string::npos);
}

TEST_P(UnderWine, SessionFrame) {
    // Both failures are expected to look the same to the host: an error without text after the
    // connection step, one completed line and exit status 1.
    const std::vector<std::string> failedSetup = {
        Msg(4028, kCom, "COM PORT"),
        Msg(4028, 0, "Kavo v.3 engine (ID:" + std::to_string(kCom) + ").."),
        Msg(4028, 0, "File analysis.."),
        Msg(4028, 0, "SetupConnection.."),
        Msg(4027, 0, ""),
        Msg(4025, 0, "Completed..")};
    struct Row {
        const char* what;
        std::vector<std::string> simArgs;
        std::vector<std::string> lines;
        int hostStatus;
    };
    // The host gets no files in these runs, so the successful one announces a total of 0 and has
    // no progress lines.
    const Row rows[] = {
        {"device answers the greeting", {}, Cat(FrameHead(0), kFrameTail), 0},
        {"device gone at the greeting", {"--vanish", "hello"}, failedSetup, 1},
        {"wrong reply to the greeting", {"--handshake-reply", "KVNO"}, failedSetup, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunResult r = Run(row.simArgs, {});
        EXPECT_EQ(r.lines, row.lines) << Joined(r.lines) << r.hostStderr;
        EXPECT_EQ(r.hostStatus, row.hostStatus);
        EXPECT_FALSE(r.hostTimedOut);
        // Either of two exit statuses is accepted, because the rows include sessions that break
        // off; the violations are checked separately below.
        EXPECT_TRUE(r.simStatus == 0 || r.simStatus == 3) << r.simStatus << "\n" << r.simLog;
        EXPECT_EQ(r.summary.All("violation"), std::vector<std::string>{}) << r.simLog;
    }
}

TEST_P(UnderWine, FullDownloadSendsEveryPartitionUnchanged) {
    struct Member {
        std::string name;
        std::vector<uint8_t> data;
        std::string partition;
    };
    // The sizes cover several chunks with a partial last one, a single byte, and one byte more
    // than a chunk.
    const std::vector<Member> members = {
        {"boot.img", PatternBytes(300000, 1), "KERNEL"},
        {"param.lfs", PatternBytes(1, 2), "PARAM"},
        {"factoryfs.rfs", PatternBytes(kChunk + 1, 3), "FACTORYFS"},
    };
    // The last two columns link a partition to the archive member of that file name.
    const std::vector<PitRow> table = {{0, 1, 3, 0, 0, "KERNEL", "boot.img"},
                                       {0, 2, 4, 0, 0, "PARAM", "param.lfs"},
                                       {0, 0, 6, 1, 2048, "FACTORYFS", "factoryfs.rfs"}};
    std::string pit = dir_ / "device.pit";
    ASSERT_TRUE(WriteBytes(pit, BuildPit(table)));
    std::string src = dir_ / "members";
    ::mkdir(src.c_str(), 0755);
    std::vector<std::string> tar = {"tar", "--format=ustar", "-cf", dir_ / "firmware.tar"};
    uint32_t total = 0;
    for (const Member& m : members) {
        ASSERT_TRUE(WriteBytes(src + "/" + m.name, m.data));
        tar.push_back(m.name);
        total += static_cast<uint32_t>(m.data.size());
    }
    // tar runs inside the source directory so that the members carry bare names, as the table has
    // them.
    ASSERT_EQ(RunCommand(tar, src, 60000), 0);

    RunResult r = Run({"--pit", pit}, {"--slot0", testwine::WindowsPath(dir_ / "firmware.tar")});

    std::vector<std::string> expected = FrameHead(total);
    // Progress counts across all files and is not reset between them. The values are 131072,
    // 262144 and 300000 for boot.img, 300001 for param.lfs, then 431073 and 431074 for
    // factoryfs.rfs, which equals the announced total.
    uint64_t sent = 0;
    for (const Member& m : members) {
        // The log line names the archive member, the progress lines name the partition.
        expected.push_back(Msg(4028, 0, m.name));
        for (size_t done = 0; done < m.data.size();) {
            size_t n = std::min(kChunk, m.data.size() - done);
            done += n;
            sent += n;
            expected.push_back(Msg(4026, static_cast<long long>(sent), m.partition));
        }
    }
    expected = Cat(expected, kFrameTail);
    EXPECT_EQ(r.lines, expected) << Joined(r.lines) << r.hostStderr;
    EXPECT_EQ(r.hostStatus, 0);
    EXPECT_EQ(r.simStatus, 0) << r.simLog;
    EXPECT_EQ(r.summary.All("violation"), std::vector<std::string>{}) << r.simLog;
    for (const Member& m : members) {
        EXPECT_EQ(ReadBytes(simOut_ + "/" + m.partition), m.data) << m.partition;
    }
}

// Above 2 GiB the total no longer fits a signed 32-bit number. The library passes it as the
// unsigned 32-bit count it is; a 32-bit host's LPARAM holds that bit pattern, which reads as a
// negative number unless the host takes it as unsigned (DWORD), while a 64-bit host sees the
// count itself. The member lies beyond 2 GiB of a sparse file and is not in the device's
// partition table, so the run ends after DLMSG_START without sending its data.
TEST_P(UnderWine, TotalAbove2GiBReachesTheHostAsAnUnsigned32BitCount) {
    constexpr uint64_t kHuge = 0xC0000000ull; // 3 GiB
    const std::vector<uint8_t> small = PatternBytes(1000, 7);
    std::vector<uint8_t> tar;
    // Appends one 512-byte ustar header. The name must fit the first 100 bytes, as its length is
    // not checked. Sizes are octal text: 3 GiB is 30000000000, whose 11 digits and terminating
    // zero just fill the 12-byte field.
    auto header = [](std::vector<uint8_t>& out, const std::string& name, uint64_t size) {
        std::vector<uint8_t> h(512, 0);
        std::memcpy(h.data(), name.data(), name.size());
        std::snprintf(reinterpret_cast<char*>(&h[100]), 8, "0000644");
        std::snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011llo",
                      static_cast<unsigned long long>(size));
        std::memcpy(&h[257], "ustar", 6);
        std::memcpy(&h[263], "00", 2);
        // The checksum is defined over the header with its own field filled with spaces, so it is
        // summed after all other fields are set. Six digits and a zero are then written, which
        // leaves the eighth byte a space.
        std::memset(&h[148], ' ', 8);
        unsigned sum = 0;
        for (uint8_t c : h) {
            sum += c;
        }
        std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
        out.insert(out.end(), h.begin(), h.end());
    };
    header(tar, "boot.img", small.size());
    tar.insert(tar.end(), small.begin(), small.end());
    // Member data is padded to full 512-byte blocks: 512 + 1000 = 1512 bytes grow to 1536, where
    // the next header starts.
    tar.resize((tar.size() + 511) / 512 * 512, 0);
    header(tar, "huge.img", kHuge);
    std::string path = dir_ / "huge.tar";
    ASSERT_TRUE(WriteBytes(path, tar));
    // The member's data (zeros, never written) and the two empty end blocks.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(tar.size() + kHuge + 1024)), 0);

    const std::vector<PitRow> table = {{0, 1, 3, 0, 0, "KERNEL", "boot.img"}};
    std::string pit = dir_ / "device.pit";
    ASSERT_TRUE(WriteBytes(pit, BuildPit(table)));

    RunResult r = Run({"--pit", pit}, {"--slot0", testwine::WindowsPath(path)});

    // The sum is 3221226472, which still fits 32 unsigned bits. Read as signed it is -1073740824,
    // the number expected from the 32-bit host.
    const uint32_t total = static_cast<uint32_t>(kHuge + small.size());
    const long long seen = GetParam().lparamBits == 32
                               ? static_cast<long long>(static_cast<int32_t>(total))
                               : static_cast<long long>(total);
    std::vector<std::string> expected = FrameHead(0);
    // FrameHead takes an unsigned total and cannot produce the negative number, so its last line
    // is replaced.
    expected.back() = Msg(4024, seen, "Firmware update start..");
    // This has to stop the test when there are too few lines, because the range taken below would
    // otherwise reach past the end.
    ASSERT_GE(r.lines.size(), expected.size()) << Joined(r.lines) << r.hostStderr;
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + expected.size()),
              expected)
        << Joined(r.lines);
    // Only the lines up to the start message are compared in order; the error is looked for
    // anywhere in the output.
    EXPECT_NE(
        std::find(r.lines.begin(), r.lines.end(), Msg(4027, 2, "Not in partition table: huge.img")),
        r.lines.end())
        << Joined(r.lines);
    EXPECT_EQ(r.hostStatus, 1);
    EXPECT_FALSE(r.hostTimedOut);
    EXPECT_EQ(r.summary.All("violation"), std::vector<std::string>{}) << r.simLog;
}

// Each test above runs once per element of WindowsBuilds(), which it sees as GetParam().
INSTANTIATE_TEST_SUITE_P(Builds, UnderWine, testing::ValuesIn(testwine::WindowsBuilds()),
                         testwine::WindowsBuildName());

} // namespace
