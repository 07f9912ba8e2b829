// System tests of kavo-flash: the real tool, the real library and download-sim on a pty, in a
// private serial-port map. Successful runs in their three output forms, each failure class with
// its exit code and words, Ctrl-C, --port, the subcommands and --help.
#include "child_process.h"
#include "test_packages.h"

#include "format/md5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace tooltest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Budgets of the library divided by this: the port search lasts 2 s, open retries ~3 ms.
constexpr const char* kTimeScale = "300";
// Upper bound for one run. RunTool also prints it when the tool had to be killed, so the message
// follows a change made here.
constexpr auto kRunLimit = 90s;

// Writes v as four little-endian bytes at offset `at`; the string must already be at least at + 4
// bytes long. PutWord(d, 4, 2) sets bytes 4 to 7 to 02 00 00 00.
void PutWord(std::string& d, size_t at, int32_t v) {
    // The value is made unsigned before the shift so that a negative number is split into its
    // plain bit pattern.
    for (int i = 0; i < 4; ++i)
        d[at + i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}

// A partition table: type-1 (30 MiB group) entries taking the named files.
std::string Pit(const std::vector<std::pair<std::string, std::string>>& partitionFile) {
    // A 28-byte header plus 132 bytes for each entry. Two entries make 292 bytes, with the entries
    // at offsets 28 and 160.
    std::string d(28 + 132 * partitionFile.size(), '\0');
    PutWord(d, 4, static_cast<int32_t>(partitionFile.size()));
    for (size_t i = 0; i < partitionFile.size(); ++i) {
        size_t at = 28 + 132 * i;
        PutWord(d, at + 4, 1);
        PutWord(d, at + 8, static_cast<int32_t>(i + 1));
        // Names are copied without a terminator and rely on the zero fill for it. The partition
        // name has the 32 bytes from +36 to +68, so it has to be shorter than that or it runs into
        // the file name.
        std::memcpy(&d[at + 36], partitionFile[i].first.data(), partitionFile[i].first.size());
        std::memcpy(&d[at + 68], partitionFile[i].second.data(), partitionFile[i].second.size());
    }
    return d;
}

// The outcome of one RunTool call. The code stays -1 if the tool could not be started, and is also
// negative when it was killed at the limit.
struct ToolResult {
    int code = -1;
    std::string out;
    std::string err;
};

// A fixture with one phone at a time. SetUp writes the firmware files, StartSim puts a phone on a
// pty, and RunTool runs the tool against it. What the simulator stored is then compared with the
// images kept in memory.
class KavoFlashSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        mapDir_ = dir_.Path() + "/map";
        outDir_ = dir_.Path() + "/received";
        ASSERT_EQ(mkdir(mapDir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outDir_.c_str(), 0700), 0);
        // The three sizes return in many expected texts: boot and system make the 370000 bytes of
        // slot 0, and the modem image brings the total to 375000 bytes, which is 366.2 KiB. The
        // differing seeds are there so that images written to the wrong place are noticed.
        boot_ = Pattern(300000, 1);
        system_ = Pattern(70000, 2);
        modem_ = Pattern(5000, 3);
        std::string archive = TarMember("boot.img", boot_) + TarMember("system.img", system_) +
                              std::string(1024, '\0');
        // The bare archive, without the digest line, is kept for the tests that cut it short or
        // give it a different digest.
        archive_ = archive;
        std::string digest = CMD5::DigestHex(archive.data(), archive.size());
        md5Package_ = dir_.Write("fw.tar.md5", archive + digest + "  fw.tar\n");
        modemPath_ = dir_.Write("modem.bin", modem_);
        // The file names in the table have to equal the member names in the archive, because that
        // is how a member finds its partition.
        pitPath_ = dir_.Write("phone.pit", Pit({{"BOOT", "boot.img"}, {"SYSTEM", "system.img"}}));
    }

    // download-sim published as \Device\kvcdmdm0 -> COM7 in the test's map; `extra` are its
    // fault options. Returns the pty path it printed.
    std::string StartSim(const std::vector<std::string>& extra, bool publish = true) {
        // Starts the phone and returns once its pty is known, so a tool run may follow at once.
        // The checks are EXPECTs because the function returns a value.
        std::vector<std::string> argv = {DOWNLOAD_SIM_PATH, "--com",     "7",     "--pit",
                                         pitPath_,          "--out-dir", outDir_, "--quiet",
                                         "--timeout-ms",    "60000"};
        if (publish) {
            argv.push_back("--publish");
            argv.push_back("--map-dir");
            argv.push_back(mapDir_);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<ChildProcess>(); // a previous one is killed and reaped
        EXPECT_TRUE(sim_->Start(argv, {}));
        EXPECT_TRUE(sim_->WaitForOutput("\n", 10s)) << "download-sim printed no pty";
        // Everything before the first line break. The prefix check after it catches the case where
        // the first line is a message and not a path.
        std::string pty = sim_->Out().substr(0, sim_->Out().find('\n'));
        EXPECT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
        return pty;
    }

    std::map<std::string, std::optional<std::string>> Env() const {
        return {{"KAVO3HOME_SERIALCOMM", mapDir_},
                {"KAVO3HOME_TIME_SCALE", std::string(kTimeScale)},
                {"NO_COLOR", std::nullopt}};
    }

    // Runs the tool to its end with the fixture's environment. Entries in `env` replace the
    // defaults, and an empty optional removes a variable. The program and library are put in front
    // here, so callers pass options or a subcommand only.
    ToolResult RunTool(std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env = {},
                       ChildProcess::Output output = ChildProcess::Output::Pipes) {
        auto merged = Env();
        for (auto& [k, v] : env)
            merged[k] = v;
        args.insert(args.begin(), {KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH});
        ChildProcess tool;
        ToolResult r;
        if (!tool.Start(args, merged, output)) {
            ADD_FAILURE() << "kavo-flash could not be started";
            return r;
        }
        r.code = tool.Wait(kRunLimit);
        r.out = tool.Out();
        r.err = tool.Err();
        // A negative code means the tool was killed at the limit. Both streams are printed,
        // because they show how far it got.
        if (r.code < 0)
            ADD_FAILURE() << "kavo-flash did not end within " << kRunLimit.count()
                          << " s and was killed; its output:\n"
                          << r.out << "\nits stderr:\n"
                          << r.err;
        return r;
    }

    // The arguments of a complete run: an archive for the named partitions, a raw image in slot 1
    // and a new partition table. The tests that use it expect the totals of all three files.
    std::vector<std::string> FlashArgs() const {
        return {"--slot0", md5Package_, "--slot1", modemPath_, "--pit", pitPath_, "--repartition"};
    }

    // Files from slot 0 are stored under their partition's name. The slot 1 image names no
    // partition and arrives as direct-0. The table is checked as well, so this fits only runs that
    // use --repartition.
    void ExpectReceivedEverything() {
        EXPECT_EQ(ReadFile(outDir_ + "/BOOT"), boot_);
        EXPECT_EQ(ReadFile(outDir_ + "/SYSTEM"), system_);
        EXPECT_EQ(ReadFile(outDir_ + "/direct-0"), modem_);
        EXPECT_EQ(ReadFile(outDir_ + "/uploaded.pit"), ReadFile(pitPath_));
    }

    // Declared first and therefore destroyed last. sim_, declared last, goes first, so the
    // simulator is dead before its directory is removed; the fixture needs no TearDown for that.
    TempDir dir_;
    std::string mapDir_, outDir_;
    std::string boot_, system_, modem_, archive_;
    std::string md5Package_, modemPath_, pitPath_;
    std::unique_ptr<ChildProcess> sim_;
};

// Checks the text of a complete run on pipes. Several lines are matched as one string on purpose:
// that also fixes their order and that nothing comes between them.
TEST_F(KavoFlashSystemTest, SuccessfulRunAsPlainLines) {
    StartSim({});
    ToolResult r = RunTool(FlashArgs());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no carriage returns outside a terminal";
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colour outside a terminal";
    // The search time of 2.0 s is the library's 600 s divided by the time scale of 300.
    EXPECT_THAT(r.out, HasSubstr("  partition table: " + pitPath_ +
                                 " (will be written)\n"
                                 "Checked 2 packages (MD5 digest matches).\n"
                                 "Waiting up to 2.0 s for the phone's download port...\n"));
    EXPECT_THAT(r.out, HasSubstr("Found the download port COM7.\n==> Checking packages\n"
                                 "    Checking the MD5 digest of a package (do not unplug the "
                                 "cable)...\n    MD5 digest matches.\n"
                                 "==> Connecting to the phone on COM7\n"
                                 "==> Starting the session\n==> Writing the partition table\n"));
    EXPECT_THAT(r.out, HasSubstr("==> Writing firmware (366.2 KiB)\n    [1] boot.img\n"));
    EXPECT_THAT(r.out, HasSubstr("    [3] modem.bin\n"));
    EXPECT_THAT(r.out, HasSubstr("    progress 100.0%  366.2 KiB / 366.2 KiB"));
    EXPECT_THAT(r.out, HasSubstr("Summary:\n  files written   3\n  bytes written   375000 of "
                                 "375000 (366.2 KiB)\n"));
    EXPECT_THAT(r.out, HasSubstr("  result          OK\n375000 bytes (375.0 kB, 366.2 KiB) "
                                 "written, 3 files, "));
    ExpectReceivedEverything();
    // The simulator's own verdict: it ends by itself after the session and returns 0 if the
    // exchange followed the protocol. Comparing the stored files alone would not show a faulty
    // exchange.
    EXPECT_EQ(sim_->Wait(20s), 0) << "download-sim saw a protocol violation: " << sim_->Err();
}

// The same run on a pty, once with NO_COLOR removed and once with it set. Redrawing in place must
// happen in both; only the colour may differ.
TEST_F(KavoFlashSystemTest, SuccessfulRunOnATerminalRedrawsInPlace) {
    struct Case {
        std::optional<std::string> noColor;
        bool colour;
    } cases[] = {{std::nullopt, true}, {std::string("1"), false}};
    for (const auto& c : cases) {
        StartSim({});
        ToolResult r = RunTool(FlashArgs(), {{"NO_COLOR", c.noColor}}, ChildProcess::Output::Pty);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\r\x1b[K["));
        EXPECT_THAT(r.out, HasSubstr("100.0%  366.2 KiB / 366.2 KiB"));
        EXPECT_THAT(r.out, Not(HasSubstr("    progress ")));
        // "\x1b[32m" switches to green. The comparison demands it in the first case and forbids it
        // in the second.
        EXPECT_EQ(r.out.find("\x1b[32m") != std::string::npos, c.colour) << r.out;
        ExpectReceivedEverything();
        EXPECT_EQ(sim_->Wait(20s), 0);
    }
}

// Reads the stream line by line: the form of each line is checked, the stage names are collected
// in order, and the last line is kept because it has to be the result.
TEST_F(KavoFlashSystemTest, SuccessfulRunAsJsonEvents) {
    StartSim({});
    std::vector<std::string> args = FlashArgs();
    args.push_back("--json");
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    std::string line, last;
    std::vector<std::string> stages;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
        // Every line carries its time right after the event's name.
        EXPECT_THAT(line,
                    testing::ContainsRegex("^\\{\"event\":\"[a-z_]+\",\"t\":[0-9]+\\.[0-9]{3}[,}]"))
            << line;
        ASSERT_TRUE(!line.empty() && line.back() == '}') << line;
        auto at = line.find("\"stage\":\"");
        // The marker "stage":" is 9 characters long, so the name starts at at + 9 and runs to the
        // next quote.
        if (line.rfind("{\"event\":\"stage\"", 0) == 0 && at != std::string::npos)
            stages.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
        last = line;
    }
    EXPECT_THAT(r.out, HasSubstr("\"tool\":\"kavo-flash\""));
    // Comparing the whole list checks the order too, and that no stage is announced twice. set_pit
    // is in it because FlashArgs asks for --repartition.
    EXPECT_EQ(stages, (std::vector<std::string>{"starting", "analysis", "connect", "initialize",
                                                "set_pit", "get_pit", "transfer", "end_session"}));
    EXPECT_THAT(r.out, HasSubstr("\"bytes\":375000,\"total\":375000,\"label\":\"modem.bin\""));
    EXPECT_THAT(last, HasSubstr("{\"event\":\"result\","));
    // The files are listed in the order they were written: the members of slot 0 as they stand in
    // the archive, then slot 1.
    EXPECT_THAT(last, HasSubstr("\"ok\":true,\"exit_code\":0,\"class\":\"ok\",\"bytes\":375000,"
                                "\"total_bytes\":375000,\"files\":[\"boot.img\",\"system.img\","
                                "\"modem.bin\"]"));
    ExpectReceivedEverything();
}

// One loop runs each failure and checks its exit code, the words on stderr and the summary on
// stdout. Exit 3 covers the cases where no phone was reached, 5 those where the session had begun.
TEST_F(KavoFlashSystemTest, EachFailureHasItsExitCodeAndWords) {
    struct Case {
        const char* name;
        bool startSim;
        std::vector<std::string> simArgs;
        std::string mapDirOverride; // empty: the test's map
        int exitCode;
        std::vector<std::string> errParts;
    };
    // The cases without a phone stand first on purpose. StartSim publishes a map entry and its
    // simulator lives on until the next one replaces it, so a "no device" case placed later could
    // find a phone.
    const Case cases[] = {
        {"no device",
         false,
         {},
         "",
         3,
         {"No phone found: no download port appeared within the search time."}},
        {"no serial-port map",
         false,
         {},
         "/nonexistent-kavo-map",
         3,
         {"the serial-port map does not exist"}},
        {"greeting not answered", true, {"--handshake-reply", "NOPE"}, "", 3, {"COM7"}},
        {"refused request",
         true,
         {"--refuse", "102.2"},
         "",
         5,
         {"The phone refused a transfer request for boot.img.",
          "Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)"}},
        {"device vanishes mid-transfer",
         true,
         {"--vanish-after", "200000"},
         "",
         5,
         {"boot.img (partition BOOT)", "flash again"}},
        // The phone fails the second end request: everything was sent, but the run failed.
        {"second end request refused", true, {"--refuse", "103.1"}, "", 5, {"end of the session"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty output directory, so that no files of an earlier case are
        // left there.
        for (const auto& f : ListDir(outDir_))
            std::remove((outDir_ + "/" + f).c_str());
        const std::string package = md5Package_;
        if (c.startSim)
            StartSim(c.simArgs);
        std::map<std::string, std::optional<std::string>> env;
        // Only the case with its own map directory replaces the default from Env().
        if (!c.mapDirOverride.empty())
            env["KAVO3HOME_SERIALCOMM"] = c.mapDirOverride;
        ToolResult r = RunTool({"--slot0", package, "--pit", pitPath_}, env);
        EXPECT_EQ(r.code, c.exitCode) << r.out << r.err;
        for (const auto& part : c.errParts)
            EXPECT_THAT(r.err, HasSubstr(part)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("  result          FAILED while "));
        EXPECT_THAT(r.out, HasSubstr("; exit " + std::to_string(c.exitCode)));
        // " written, " belongs to the closing line of a successful run, so a failed one must not
        // print it.
        EXPECT_THAT(r.out, Not(HasSubstr(" written, ")));
        // The summary names the stage the run was last shown in.
        const size_t last = r.out.rfind("==> ");
        const size_t failed = r.out.find("FAILED while ");
        ASSERT_NE(last, std::string::npos) << r.out;
        ASSERT_NE(failed, std::string::npos);
        // The text of the last "==> " heading, without the four characters of the marker.
        const std::string shown = r.out.substr(last + 4, r.out.find('\n', last) - last - 4);
        // "FAILED while " has 13 characters, and the stage name after it ends at the first comma
        // or semicolon.
        const std::string summary =
            r.out.substr(failed + 13, r.out.find_first_of(",;", failed) - failed - 13);
        // The summary has to be the beginning of the heading and need not equal it, because a
        // heading may go on with details such as the size in "Writing firmware (366.2 KiB)".
        EXPECT_EQ(shown.rfind(summary, 0), 0u) << "shown: " << shown << ", summary: " << summary;
    }
}

// No phone is started here. A run that got as far as the port search would end with exit 3, so the
// codes 2 (command line) and 4 (file contents) show that it stopped earlier. The files named
// through dir_.Write are created while the table is built; huge.pit is one byte over the limit of
// 1 MiB.
TEST_F(KavoFlashSystemTest, RefusalsBeforeTheLibraryRuns) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errPart;
    } cases[] = {
        {{"--slot0", "missing.tar"}, 4, "cannot be read"},
        {{"--slot0", "firmware.zip"}, 4, "ends in none of tar, bin and md5"},
        {{"--slot0", "x.tar", "--repartition"}, 2, "--repartition needs --pit FILE."},
        {{}, 2, "No package given."},
        {{"--slot0", std::string(300, 'p') + ".tar"}, 2, "too long"},
        {{"--bogus"}, 2, "--bogus"},
        {{"--port", "/tmp", "--slot0", "x.tar"}, 2, "/tmp is a directory"},
        {{"--port", "/dev/null", "--slot0", "x.tar"},
         2,
         "Cannot use --port /dev/null: it is not a terminal device."},
        {{"--port", "x.tar", "--slot0", "x.tar"}, 2, "x.tar is a regular file"},
        // Slot 3 is never written: a run with it would fail after writing the others.
        {{"--slot0", "x.tar", "--slot3", "x.tar"}, 2, "--slot3 cannot be flashed"},
        // The table file is checked first: a bad size is the file's problem, and with
        // --repartition a package file it does not name stops the run before any writing.
        {{"--slot0", md5Package_, "--pit", dir_.Write("empty.pit", "")},
         4,
         "The partition-table file is empty"},
        {{"--slot0", md5Package_, "--pit", dir_.Write("huge.pit", std::string((1 << 20) + 1, 'p'))},
         4,
         "larger than 1 MiB"},
        {{"--slot0", md5Package_, "--pit", dir_.Write("boot-only.pit", Pit({{"BOOT", "boot.img"}})),
          "--repartition"},
         4,
         "Not in partition table: system.img (package of slot 0)"},
    };
    // Two zero blocks, an archive without members. The file has to exist so that the cases using
    // it fail for the option under test and not for a missing file.
    dir_.Write("x.tar", std::string(1024, '\0'));
    for (auto c : cases) {
        // Replaces the short name by the full path wherever it stands as an argument of its own,
        // including after --port. missing.tar and firmware.zip are left as they are, since those
        // cases need no real file.
        for (auto& a : c.args) {
            if (a == "x.tar")
                a = dir_.Path() + "/x.tar";
        }
        ToolResult r = RunTool(c.args);
        EXPECT_EQ(r.code, c.exitCode) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.errPart));
    }
}

// A package the library would refuse fails at once: with no phone and the full 600 s port
// search, the run ends without waiting for a port at all.
TEST_F(KavoFlashSystemTest, BadPackagesFailBeforeThePortSearch) {
    std::string damaged = ReadFile(md5Package_);
    // Member data starts at offset 512, after the tar header, and boot.img is 300000 bytes long,
    // so offset 2000 lies within it. Flipping one bit leaves the archive's structure intact, and
    // only the digest can tell.
    damaged[2000] ^= 0x20; // inside boot.img's data
    // The length is given explicitly because the bytes contain zeros, at which a plain string
    // literal would end. The first two bytes are the gzip signature.
    std::string gzip =
        std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + Pattern(4000, 9);
    // For cut.tar: boot.img's 300000 bytes are padded to 300032, so system.img's header starts at
    // 300544 and its data at 301056. The cut at 302024 leaves 968 of its 70000 bytes, so the
    // header is whole and the data is not.
    struct Case {
        std::string slot;
        std::string path;
        std::string errPart;
    } cases[] = {
        {"--slot0", dir_.Write("damaged.tar.md5", damaged),
         "MD5 check failed: Package " + dir_.Path() + "/damaged.tar.md5 does not match"},
        // Cut inside system.img's data.
        {"--slot0",
         dir_.Write("cut.tar", archive_.substr(0, 512 + boot_.size() + 512 + 512 + 1000)),
         "would be refused: member system.img runs past the end of the archive"},
        {"--slot0", dir_.Write("packed.tar", gzip), "not a tar archive: a gzip-compressed file"},
        {"--slot2",
         dir_.Write("folders.tar", TarMember("images/", "") + TarMember("images/boot.img", boot_) +
                                       std::string(1024, '\0')),
         "member images/ is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // At time scale 1 the port search would last 600 s, far beyond the 90 s run limit. A run
        // that began to search would be killed and fail the test.
        ToolResult r = RunTool({c.slot, c.path}, {{"KAVO3HOME_TIME_SCALE", std::string("1")}});
        EXPECT_EQ(r.code, 4) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.errPart));
        // The first letter is left out so that the words match both at the start of a sentence and
        // inside one.
        EXPECT_THAT(r.err, HasSubstr("othing was sent to the phone"));
        EXPECT_THAT(r.out, Not(HasSubstr("Waiting up to"))) << "the port search began";
    }
    // Folders in slot 1 (written as it is) need no partition names: that package passes the
    // check, and the run goes on to the port search (here: an empty map, a short search).
    ToolResult slot1 = RunTool({"--slot1", dir_.Path() + "/folders.tar"});
    // Exit 3 is the wanted result: it shows that the package passed its check and the run went on
    // to look for a phone. This call uses the fixture's short time scale again, so the search ends
    // after 2 s.
    EXPECT_EQ(slot1.code, 3) << slot1.out << slot1.err;
    EXPECT_THAT(slot1.out, HasSubstr("Checked 1 package.\n"));
}

// A silent phone or port: after a few seconds the tool says what it waits for and for how long
// at most, in text and in JSON. Each run is stopped with Ctrl-C once it has said so.
TEST_F(KavoFlashSystemTest, LongWaitsSayWhatIsAwaitedAndForHowLong) {
    // Each case brings the run to a different wait. The expected text stops before the seconds,
    // because those depend on when the notice is printed.
    struct Case {
        const char* name;
        bool startSim;
        std::vector<std::string> simArgs;
        std::vector<std::string> args;
        bool deadPort; // a map entry whose COM link leads nowhere
        std::string expected;
    } cases[] = {
        {"no phone yet",
         false,
         {},
         {"--slot0", md5Package_},
         false,
         "    Waiting for the phone's download port to appear ("},
        {"stalled acknowledgement",
         true,
         {"--stall", "ack@2"},
         {"--slot0", md5Package_},
         false,
         "    Waiting for the phone to acknowledge the data of BOOT ("},
        // The modem image goes to the modem chip after its data; the phone answers when done.
        {"phone copying the modem image",
         true,
         {"--stall", "102.3"},
         {"--slot1", dir_.Write("modem_qsc6085.bin", modem_)},
         false,
         "    Waiting for the phone to copy the modem image to the modem chip ("},
        {"port that will not open",
         false,
         {},
         {"--slot0", md5Package_},
         true,
         "    Waiting for COM7 to open and the phone to answer the greeting ("},
        {"stalled acknowledgement, JSON",
         true,
         {"--stall", "ack@2"},
         {"--json", "--slot0", md5Package_},
         false,
         "\"for\":\"reply\",\"text\":\"the phone to acknowledge the data of BOOT\",\"waited_s\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that need a phone get a new one each time, since the stall option is fixed when
        // the simulator starts.
        if (c.startSim)
            StartSim(c.simArgs);
        if (c.deadPort) {
            sim_.reset(); // the earlier phone's map entry goes with it
            // symlink fails if the name already exists, so an old COM7 link has to be gone before
            // the dead one is made.
            std::remove((mapDir_ + "/COM7").c_str());
            // The backslashes are ordinary characters in a Linux file name, so this is a single
            // file in the map directory. It leads to COM7, whose link below points to a tty that
            // does not exist.
            dir_.Write("map/\\Device\\kvcdmdm0", "COM7\n");
            ASSERT_EQ(symlink((dir_.Path() + "/no-such-tty").c_str(), (mapDir_ + "/COM7").c_str()),
                      0);
        }
        auto env = Env();
        env["KAVO3HOME_TIME_SCALE"] = "1"; // the library's own waits, in full
        // Built by hand because RunTool returns only when the tool has ended, and these runs are
        // ended by the test.
        std::vector<std::string> argv = {KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess tool;
        ASSERT_TRUE(tool.Start(argv, env));
        EXPECT_TRUE(tool.WaitForOutput(c.expected, 60s)) << tool.Out() << tool.Err();
        // The notice must also give the time left: as words in text form, as the left_s field in
        // JSON.
        if (c.args[0] != "--json")
            EXPECT_TRUE(tool.WaitForOutput(" s more)...\n", 10s)) << tool.Out();
        else
            EXPECT_TRUE(tool.WaitForOutput(",\"left_s\":", 10s)) << tool.Out();
        tool.Signal(SIGINT);
        EXPECT_EQ(tool.Wait(30s), 130) << tool.Out() << tool.Err();
        if (c.deadPort) {
            // The hand-made entries are removed again so that the next case does not find the dead
            // port beside its own phone.
            std::remove((mapDir_ + "/COM7").c_str());
            std::remove((mapDir_ + "/\\Device\\kvcdmdm0").c_str());
        }
    }
}

// The bar on terminals of several widths, and one resized while the run stands still: no
// redraw is ever as wide as the terminal (it would wrap), before or after the resize.
TEST_F(KavoFlashSystemTest, ProgressBarFitsTheTerminalAndFollowsAResize) {
    // Every in-place redraw ("\r\x1b[K" up to the next control) and its width in columns.
    const auto redraws = [](const std::string& out) {
        std::vector<std::string> found;
        // Finds one redraw after the other. Each ends at the next carriage return or line feed, so
        // the next redraw's own return closes the one before it.
        for (size_t at = out.find("\r\x1b[K"); at != std::string::npos;
             at = out.find("\r\x1b[K", at + 1)) {
            size_t from = at + 4, to = out.find_first_of("\r\n", from);
            // A redraw at the very end of the output has no closing control character; npos as the
            // length then takes the rest of the string.
            std::string text = out.substr(from, to == std::string::npos ? to : to - from);
            std::string plain;
            for (size_t i = 0; i < text.size(); ++i) {
                // Colour sequences take up no columns. The inner loop stops on the closing 'm',
                // and the outer loop's increment steps over it.
                if (text[i] == '\x1b') {
                    while (i < text.size() && text[i] != 'm')
                        ++i;
                    continue;
                }
                // Bytes of the form 10xxxxxx continue a UTF-8 character. Leaving them out keeps
                // one byte for each character, so a three-byte block character counts as one
                // column in size().
                if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                    plain += text[i];
            }
            // Progress bars are recognised by their percent sign; other text drawn in place is
            // left out of the width check.
            if (plain.find('%') != std::string::npos)
                found.push_back(plain);
        }
        return found;
    };
    // A complete run at each width. Start sets the width before the tool runs, so these cover the
    // initial layout; the resize follows after the loop.
    for (int columns : {40, 80, 120}) {
        SCOPED_TRACE(columns);
        StartSim({});
        auto env = Env();
        env["NO_COLOR"] = std::string("1");
        ChildProcess tool;
        std::vector<std::string> argv = {KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH};
        for (const auto& a : FlashArgs())
            argv.push_back(a);
        ASSERT_TRUE(tool.Start(argv, env, ChildProcess::Output::Pty, columns));
        EXPECT_EQ(tool.Wait(kRunLimit), 0) << tool.Out();
        const auto bars = redraws(tool.Out());
        // Without this check the width loop would also pass when no bar had been drawn at all.
        ASSERT_FALSE(bars.empty()) << tool.Out();
        for (const auto& b : bars)
            EXPECT_LT(b.size(), static_cast<size_t>(columns)) << b;
        EXPECT_THAT(bars.back(), HasSubstr("100.0%"));
        // After a file's line the bar comes back without the previous file's label.
        const std::string& out = tool.Out();
        // The line ends in "\r\n" because the terminal turns each line feed the tool writes into
        // that pair.
        const size_t file2 = out.find("    [2] system.img\r\n");
        ASSERT_NE(file2, std::string::npos) << out;
        const auto after = redraws(out.substr(file2));
        ASSERT_FALSE(after.empty()) << out;
        EXPECT_THAT(after.front(), Not(HasSubstr("BOOT")));
        ExpectReceivedEverything();
    }
    // 120 columns, then 40 while the phone holds back its acknowledgement.
    StartSim({"--stall", "ack@2"});
    auto env = Env();
    // With full-length waits the stalled acknowledgement holds the run in one place long enough to
    // resize the terminal and see the next redraw.
    env["KAVO3HOME_TIME_SCALE"] = "1";
    ChildProcess tool;
    ASSERT_TRUE(
        tool.Start({KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH, "--slot0", md5Package_}, env,
                   ChildProcess::Output::Pty, 120));
    ASSERT_TRUE(tool.WaitForOutput("BOOT", 60s)) << tool.Out();
    // Splits the output at the resize: up to here 120 columns apply, afterwards 40. The split
    // relies on the stalled phone, which gives the tool no new progress to draw in between.
    const size_t before = tool.Out().size();
    ASSERT_TRUE(tool.Resize(40));
    ASSERT_TRUE(tool.WaitForOutput("    Waiting for the phone to acknowledge", 60s)) << tool.Out();
    // The bar comes back below the notice, at the new width.
    ASSERT_TRUE(tool.WaitForOutput(" s more)...\x1b[0m\r\n\r\x1b[K[", 10s)) << tool.Out();
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(30s), 130);
    const auto earlier = redraws(tool.Out().substr(0, before));
    const auto later = redraws(tool.Out().substr(before));
    ASSERT_FALSE(earlier.empty());
    ASSERT_FALSE(later.empty()) << tool.Out();
    // Shows that the bar really was wider than the new terminal; otherwise the check on the later
    // redraws would say nothing about the resize.
    EXPECT_GT(earlier.back().size(), 40u) << earlier.back();
    for (const auto& b : later)
        EXPECT_LT(b.size(), 40u) << b;
}

TEST_F(KavoFlashSystemTest, QuietAndVerboseForms) {
    StartSim({});
    std::vector<std::string> args = FlashArgs();
    // Added last on purpose: the second half of the test replaces args.back() with --verbose.
    args.push_back("-q");
    ToolResult quiet = RunTool(args);
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    // MatchesRegex must match the whole output, so this also shows that nothing but the one line
    // was printed. The time and speed are left open because they vary.
    EXPECT_THAT(quiet.out, testing::MatchesRegex("375000 bytes \\(375.0 kB, 366.2 KiB\\) written, "
                                                 "3 files, [0-9.]+ s, [0-9.]+ [kM]B/s\n"));
    EXPECT_EQ(quiet.err, "");

    StartSim({});
    args.back() = "--verbose";
    ToolResult verbose = RunTool(args);
    EXPECT_EQ(verbose.code, 0) << verbose.err;
    EXPECT_THAT(verbose.out, testing::ContainsRegex("\n  \\[ +[0-9]+\\.[0-9]{3}\\] log        "
                                                    "\"File analysis..\" 0\n"));
    // The first progress value of BOOT is one chunk of 131072 bytes, the same amount the
    // interrupted transfer reports further down.
    EXPECT_THAT(verbose.out, testing::ContainsRegex("\\] progress   \"BOOT\" 131072\n"));
    EXPECT_THAT(verbose.out, HasSubstr("==> Writing firmware"));

    // Refused as a command-line error with exit 2, so it does not matter that the phone of the run
    // before has finished its session.
    ToolResult both = RunTool({"-q", "-v", "--slot0", md5Package_});
    EXPECT_EQ(both.code, 2);
    EXPECT_THAT(both.err, HasSubstr("exclude each other"));
}

TEST_F(KavoFlashSystemTest, PortOptionNeedsNoMapSetUp) {
    // The phone is left out of the map and known by its pty path alone, so a successful run shows
    // that --port is enough.
    std::string pty = StartSim({}, /*publish=*/false);
    // An empty map: only --port can lead the library to the phone.
    ToolResult r = RunTool({"--port", pty, "--slot0", md5Package_, "--slot1", modemPath_, "--pit",
                            pitPath_, "--repartition"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // A port given by path appears as COM1, not as the COM7 from the simulator's own arguments.
    EXPECT_THAT(r.out, HasSubstr("(" + pty + " as COM1)"));
    EXPECT_THAT(r.out, HasSubstr("Found the download port COM1."));
    ExpectReceivedEverything();
}

TEST_F(KavoFlashSystemTest, CtrlCWhileWaitingSaysThePhoneWasNotTouched) {
    ChildProcess tool;
    auto env = Env();
    env["KAVO3HOME_TIME_SCALE"] = "1"; // a 600 s port search, stopped by the signal
    ASSERT_TRUE(
        tool.Start({KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH, "--slot0", md5Package_}, env));
    // The signal is sent once the search has been announced, so the interrupt falls into the wait
    // for a port and not into start-up.
    ASSERT_TRUE(tool.WaitForOutput("Waiting up to 600.0 s", 30s)) << tool.Out();
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(30s), 130);
    EXPECT_THAT(tool.Err(), HasSubstr("interrupted: stopped while Waiting for the download port."));
    EXPECT_THAT(tool.Err(), HasSubstr("Nothing was sent to the phone; it is as it was."));
}

TEST_F(KavoFlashSystemTest, CtrlCDuringTheTransferNamesTheIncompletePartition) {
    // The phone stops acknowledging after the first chunk; it is reached through --port, whose
    // private map must be gone after the interrupt too.
    std::string pty = StartSim({"--stall", "ack@2"}, /*publish=*/false);
    // An empty directory of its own for temporary files. With TMPDIR pointing here, what the tool
    // creates and removes can simply be listed.
    std::string tmp = dir_.Path() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    auto env = Env();
    env["TMPDIR"] = tmp;
    // Ctrl-C ends the process while the library's worker still runs (the library has no way to
    // stop it): under the thread sanitizer that thread is not reported as leaked; races still are.
    env["TSAN_OPTIONS"] = std::string("report_thread_leaks=0");
    ChildProcess tool;
    ASSERT_TRUE(tool.Start({KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH, "--json", "--port",
                            pty, "--slot0", md5Package_},
                           env));
    // The first progress event shows that data has reached the phone. Interrupted earlier, the
    // tool would have no incomplete partition to name.
    ASSERT_TRUE(tool.WaitForOutput("\"event\":\"progress\"", 60s)) << tool.Out();
    // Checked while the tool is still running: the private map must exist now for its absence at
    // the end to mean anything.
    ASSERT_EQ(ListDir(tmp).size(), 1u);
    EXPECT_EQ(ListDir(tmp)[0].rfind("kavo-flash-map.", 0), 0u);
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(30s), 130);
    EXPECT_THAT(tool.Out(), HasSubstr("{\"event\":\"interrupted\","));
    // One chunk of 131072 bytes was acknowledged out of 300000 + 70000 = 370000, so the interrupt
    // falls inside boot.img, the first member.
    EXPECT_THAT(tool.Out(), HasSubstr("\"stage\":\"transfer\",\"bytes\":131072,"
                                      "\"total_bytes\":370000,\"exit_code\":130"));
    EXPECT_THAT(tool.Out(), HasSubstr("BOOT is incomplete"));
    EXPECT_THAT(tool.Out(), HasSubstr("\"exit_code\":130,\"state\":\"firmware_incomplete\","));
    EXPECT_THAT(tool.Out(), HasSubstr("{\"event\":\"waiting_for_port\",\"t\":"));
    EXPECT_THAT(tool.Out(), HasSubstr(",\"port\":\"" + pty + "\"}"));
    EXPECT_TRUE(ListDir(tmp).empty()) << "the --port map was left behind";
}

// Checks that the help names the options, exit codes and examples, for kavo-flash first and then
// for the other two tools.
TEST_F(KavoFlashSystemTest, HelpAndVersion) {
    ToolResult help = RunTool({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* part :
         {"--slot0", "--slot3", "--pit", "--repartition", "--transfer-param-a", "--port", "--json",
          "--library", "Examples:", "kavo-flash pit phone.pit",
          "Exit codes:", "3    no device found", "4    package check failed",
          "5    transfer failed", "130  interrupted", "NO_COLOR"})
        EXPECT_THAT(help.out, HasSubstr(part));
    ToolResult version = RunTool({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("kavo-flash ", 0), 0u) << version.out;

    // The other tools' help: on standard output, exit 0, with usage, every option, examples and
    // exit codes; a wrong command line points to it and exits 2.
    struct Other {
        const char* program;
        std::vector<std::string> parts;
    } others[] = {
        {KAVO_PITGEN_PATH,
         {"usage: kavo-pitgen DESCRIPTION OUTPUT", "--help", "--version", "header N", "count N",
          "entry KEY=VALUE", "partition file extra", "Examples:", "Exit codes:", "  2    bad"}},
        {KAVO_ONECLICK_PATH,
         {"usage: kavo-oneclick --library FILE --output FILE", "--slot0", "--slot1", "--slot2",
          "--kind0", "--name0", "--pit", "--repartition", "--param-a", "--param-b", "--extra-end",
          "--help", "--version", "Examples:", "Exit codes:", "  2    bad"}},
    };
    for (const auto& o : others) {
        for (const char* flag : {"--help", "-h"}) {
            ChildProcess p;
            // Started directly, since RunTool would start kavo-flash and pass it a library. The
            // empty map leaves the inherited environment unchanged.
            ASSERT_TRUE(p.Start({o.program, flag}, {}));
            EXPECT_EQ(p.Wait(30s), 0) << o.program << " " << flag;
            for (const auto& part : o.parts)
                EXPECT_THAT(p.Out(), HasSubstr(part)) << o.program;
            EXPECT_EQ(p.Err(), "");
        }
        ChildProcess v;
        ASSERT_TRUE(v.Start({o.program, "--version"}, {}));
        EXPECT_EQ(v.Wait(30s), 0);
        // The whole output has to be one line with the name and a version of three numbers,
        // without fixing which version it is.
        EXPECT_THAT(v.Out(), testing::MatchesRegex("kavo-[a-z]+ [0-9]+\\.[0-9]+\\.[0-9]+\n"));
        ChildProcess bad;
        ASSERT_TRUE(bad.Start({o.program, "--bogus"}, {}));
        EXPECT_EQ(bad.Wait(30s), 2) << o.program;
        // A wrong option must be explained on stderr, with a pointer to the help.
        EXPECT_THAT(bad.Err(), HasSubstr("--help")) << o.program;
    }
}

// No phone is started in this test: both subcommands work on files alone. Exit 4 stands for a file
// that would not pass the check, even where its members could still be listed.
TEST_F(KavoFlashSystemTest, PitAndListNeedNoDevice) {
    ToolResult pit = RunTool({"pit", pitPath_});
    EXPECT_EQ(pit.code, 0) << pit.err;
    EXPECT_THAT(pit.out, HasSubstr("Partition table: 2 entries (header count 2"));
    EXPECT_THAT(pit.out, HasSubstr("BOOT              boot.img"));
    EXPECT_THAT(pit.out, HasSubstr("SYSTEM            system.img"));

    struct Case {
        std::string path;
        int exitCode;
        std::string outPart;
    } cases[] = {
        {md5Package_, 0, "MD5 check: OK"},
        {dir_.Write("bad.tar.md5", archive_ + std::string(32, '0') + "  bad.tar\n"), 4,
         "MD5 check: FAILED"},
        {modemPath_, 0, "1 member, 5000 bytes"},
        // The library refuses a package whose member runs past its end: so does the listing.
        {dir_.Write("cut.tar", archive_.substr(0, 512 + 1000)), 4,
         "warning: member boot.img runs past the end of the archive"},
        // A member name that is a terminal control sequence is printed escaped.
        {dir_.Write("esc.tar", std::string("\x1b]0;t\x07") + archive_.substr(7)), 0,
         "\\x1B]0;t\\x07"},
        // Members no partition can name: listed, with a warning.
        {dir_.Write("dirs.tar", TarMember("fw/", "") + TarMember("fw/boot.img", boot_) +
                                    std::string(1024, '\0')),
         4,
         "warning: member fw/ is a folder: no partition is named by it\n"
         "warning: member fw/boot.img has a path"},
        // A compressed archive named .tar is no tar archive (the message is on stderr).
        {dir_.Write("fw.gz.tar", "\x1F\x8B\x08" + Pattern(3000, 5)), 4, ""},
    };
    // The table's files already exist when the loop starts, since its initialisers wrote them.
    for (const auto& c : cases) {
        ToolResult r = RunTool({"list", c.path});
        EXPECT_EQ(r.code, c.exitCode) << c.path << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.outPart));
        // Applies to each listing: a raw escape byte from a member name would reach the user's
        // terminal as a command.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    }
    // The loop above looks only at standard output, and this message goes to standard error, so
    // the file is listed a second time.
    ToolResult gz = RunTool({"list", dir_.Path() + "/fw.gz.tar"});
    EXPECT_THAT(gz.err, HasSubstr("not a tar archive: a gzip-compressed file (unpack it with "
                                  "gunzip first)"));
    // Random bytes, a file cut inside its table, a negative count: no partition table, exit 4.
    std::string table = ReadFile(pitPath_);
    // The cut table is 292 - 10 = 282 bytes. After the header and the first entry, which take 160,
    // only 122 of the 132 bytes for the second are left, hence "only 1". The last case is a bare
    // 28-byte header whose count, FF FF FF FF, reads as -1.
    struct PitCase {
        std::string bytes;
        std::string errPart;
    } pits[] = {
        {Pattern(3000, 7), "not a partition table"},
        {table.substr(0, table.size() - 10), "not a partition table, or one cut short: its header "
                                             "counts 2 entries but the file holds only 1"},
        {std::string("\0\0\0\0\xFF\xFF\xFF\xFF", 8) + std::string(20, '\0'),
         "not a partition table: its header counts -1 entries"},
    };
    for (const auto& c : pits) {
        ToolResult r = RunTool({"pit", dir_.Write("bad.pit", c.bytes)});
        EXPECT_EQ(r.code, 4) << r.out;
        EXPECT_THAT(r.err, HasSubstr(c.errPart));
        // A rejected file must leave standard output empty, so that a script reading it does not
        // take half a table for a result.
        EXPECT_EQ(r.out, "");
    }
    ToolResult listed = RunTool({"list", md5Package_});
    // The middle column is where a member's data starts: 512 for the first, after its header. The
    // next is at 512 + 300032 + 512 = 301056, because 300000 bytes are padded to a multiple of 512
    // and another header follows.
    EXPECT_THAT(listed.out, HasSubstr("   0           512        300000  boot.img\n"));
    EXPECT_THAT(listed.out, HasSubstr("   1        301056         70000  system.img\n"));
}

} // namespace
} // namespace tooltest
