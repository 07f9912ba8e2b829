// System tests of kavo-flash: the real tool, the real library and download-sim on a pty, in a
// private serial-port map. Successful runs in their three output forms, each failure class with
// its exit code and words, Ctrl-C, --port, the subcommands and --help.
#include "child_process.h"

#include "format/md5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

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
constexpr auto kRunLimit = 90s;

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string TarMember(const std::string& name, const std::string& data) {
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), name.size());
    std::snprintf(&header[100], 8, "%07o", 0644);
    char size[13];
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
    std::memcpy(&header[124], size, 12);
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return header + padded;
}

void PutWord(std::string& d, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
        d[at + i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}

// A partition table: type-1 (30 MiB group) entries taking the named files.
std::string Pit(const std::vector<std::pair<std::string, std::string>>& partitionFile) {
    std::string d(28 + 132 * partitionFile.size(), '\0');
    PutWord(d, 4, static_cast<int32_t>(partitionFile.size()));
    for (size_t i = 0; i < partitionFile.size(); ++i) {
        size_t at = 28 + 132 * i;
        PutWord(d, at + 4, 1);
        PutWord(d, at + 8, static_cast<int32_t>(i + 1));
        std::memcpy(&d[at + 36], partitionFile[i].first.data(), partitionFile[i].first.size());
        std::memcpy(&d[at + 68], partitionFile[i].second.data(), partitionFile[i].second.size());
    }
    return d;
}

struct ToolResult {
    int code = -1;
    std::string out;
    std::string err;
};

class KavoFlashSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        mapDir_ = dir_.Path() + "/map";
        outDir_ = dir_.Path() + "/received";
        ASSERT_EQ(mkdir(mapDir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outDir_.c_str(), 0700), 0);
        boot_ = Pattern(300000, 1);
        system_ = Pattern(70000, 2);
        modem_ = Pattern(5000, 3);
        std::string archive = TarMember("boot.img", boot_) + TarMember("system.img", system_) +
                              std::string(1024, '\0');
        archive_ = archive;
        std::string digest = CMD5::DigestHex(archive.data(), archive.size());
        md5Package_ = dir_.Write("fw.tar.md5", archive + digest + "  fw.tar\n");
        modemPath_ = dir_.Write("modem.bin", modem_);
        pitPath_ = dir_.Write("phone.pit", Pit({{"BOOT", "boot.img"}, {"SYSTEM", "system.img"}}));
    }

    // download-sim published as \Device\kvcdmdm0 -> COM7 in the test's map; `extra` are its
    // fault options. Returns the pty path it printed.
    std::string StartSim(const std::vector<std::string>& extra, bool publish = true) {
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
        std::string pty = sim_->Out().substr(0, sim_->Out().find('\n'));
        EXPECT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
        return pty;
    }

    std::map<std::string, std::optional<std::string>> Env() const {
        return {{"KAVO3HOME_SERIALCOMM", mapDir_},
                {"KAVO3HOME_TIME_SCALE", std::string(kTimeScale)},
                {"NO_COLOR", std::nullopt}};
    }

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
        if (r.code < 0)
            ADD_FAILURE() << "kavo-flash did not end within " << kRunLimit.count()
                          << " s and was killed; its output:\n"
                          << r.out << "\nits stderr:\n"
                          << r.err;
        return r;
    }

    std::vector<std::string> FlashArgs() const {
        return {"--slot0", md5Package_, "--slot1", modemPath_, "--pit", pitPath_, "--repartition"};
    }

    void ExpectReceivedEverything() {
        EXPECT_EQ(ReadFile(outDir_ + "/BOOT"), boot_);
        EXPECT_EQ(ReadFile(outDir_ + "/SYSTEM"), system_);
        EXPECT_EQ(ReadFile(outDir_ + "/direct-0"), modem_);
        EXPECT_EQ(ReadFile(outDir_ + "/uploaded.pit"), ReadFile(pitPath_));
    }

    TempDir dir_;
    std::string mapDir_, outDir_;
    std::string boot_, system_, modem_, archive_;
    std::string md5Package_, modemPath_, pitPath_;
    std::unique_ptr<ChildProcess> sim_;
};

TEST_F(KavoFlashSystemTest, SuccessfulRunAsPlainLines) {
    StartSim({});
    ToolResult r = RunTool(FlashArgs());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no carriage returns outside a terminal";
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colour outside a terminal";
    EXPECT_THAT(r.out, HasSubstr("Waiting up to 2.0 s for the phone's download port...\n"));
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
    EXPECT_EQ(sim_->Wait(20s), 0) << "download-sim saw a protocol violation: " << sim_->Err();
}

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
        EXPECT_EQ(r.out.find("\x1b[32m") != std::string::npos, c.colour) << r.out;
        ExpectReceivedEverything();
        EXPECT_EQ(sim_->Wait(20s), 0);
    }
}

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
        ASSERT_TRUE(!line.empty() && line.back() == '}') << line;
        auto at = line.find("\"stage\":\"");
        if (line.rfind("{\"event\":\"stage\"", 0) == 0 && at != std::string::npos)
            stages.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
        last = line;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"starting", "analysis", "connect", "initialize",
                                                "set_pit", "get_pit", "transfer", "end_session"}));
    EXPECT_THAT(r.out, HasSubstr("\"bytes\":375000,\"total\":375000,\"label\":\"modem.bin\""));
    EXPECT_THAT(last, HasSubstr("{\"event\":\"result\","));
    EXPECT_THAT(last, HasSubstr("\"ok\":true,\"exit_code\":0,\"class\":\"ok\",\"bytes\":375000,"
                                "\"total_bytes\":375000,\"files\":[\"boot.img\",\"system.img\","
                                "\"modem.bin\"]"));
    ExpectReceivedEverything();
}

TEST_F(KavoFlashSystemTest, EachFailureHasItsExitCodeAndWords) {
    struct Case {
        const char* name;
        bool startSim;
        std::vector<std::string> simArgs;
        std::string mapDirOverride; // empty: the test's map
        bool corruptPackage;
        int exitCode;
        std::vector<std::string> errParts;
        std::string packageBytes = {}; // non-empty: flash a package "given.tar" of these bytes
    };
    // Cut inside system.img's data: analysis refuses it, nothing is sent.
    const std::string cut = archive_.substr(0, 512 + boot_.size() + 512 + 512 + 1000);
    const Case cases[] = {
        {"no device",
         false,
         {},
         "",
         false,
         3,
         {"No phone found: no download port appeared within the search time."}},
        {"no serial-port map",
         false,
         {},
         "/nonexistent-kavo-map",
         false,
         3,
         {"the serial-port map does not exist"}},
        {"greeting not answered", true, {"--handshake-reply", "NOPE"}, "", false, 3, {"COM7"}},
        {"bad md5",
         true,
         {},
         "",
         true,
         4,
         {"MD5 check failed: Package ", "damaged.tar.md5 does not match its MD5 line.",
          "nothing was sent to the phone"}},
        {"refused request",
         true,
         {"--refuse", "102.2"},
         "",
         false,
         5,
         {"The phone refused a transfer request for boot.img.",
          "Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)"}},
        {"device vanishes mid-transfer",
         true,
         {"--vanish-after", "200000"},
         "",
         false,
         5,
         {"boot.img (partition BOOT)", "flash again"}},
        // The phone fails the second end request: everything was sent, but the run failed.
        {"second end request refused",
         true,
         {"--refuse", "103.1"},
         "",
         false,
         5,
         {"end of the session"}},
        {"truncated package",
         true,
         {},
         "",
         false,
         4,
         {"runs past the end of the archive: system.img", "Nothing was sent to the phone"},
         cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : ListDir(outDir_))
            std::remove((outDir_ + "/" + f).c_str());
        std::string package = md5Package_;
        if (!c.packageBytes.empty())
            package = dir_.Write("given.tar", c.packageBytes);
        if (c.corruptPackage) {
            std::string bytes = ReadFile(md5Package_);
            bytes[2000] ^= 0x20; // inside boot.img's data
            package = dir_.Write("damaged.tar.md5", bytes);
        }
        if (c.startSim)
            StartSim(c.simArgs);
        std::map<std::string, std::optional<std::string>> env;
        if (!c.mapDirOverride.empty())
            env["KAVO3HOME_SERIALCOMM"] = c.mapDirOverride;
        ToolResult r = RunTool({"--slot0", package, "--pit", pitPath_}, env);
        EXPECT_EQ(r.code, c.exitCode) << r.out << r.err;
        for (const auto& part : c.errParts)
            EXPECT_THAT(r.err, HasSubstr(part)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("  result          FAILED while "));
        EXPECT_THAT(r.out, HasSubstr("; exit " + std::to_string(c.exitCode)));
        EXPECT_THAT(r.out, Not(HasSubstr(" written, ")));
        if (c.corruptPackage || !c.packageBytes.empty()) {
            EXPECT_EQ(ListDir(outDir_).size(), 0u) << "something was sent";
        }
    }
}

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
    dir_.Write("x.tar", std::string(1024, '\0'));
    for (auto c : cases) {
        for (auto& a : c.args) {
            if (a == "x.tar")
                a = dir_.Path() + "/x.tar";
        }
        ToolResult r = RunTool(c.args);
        EXPECT_EQ(r.code, c.exitCode) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.errPart));
    }
}

TEST_F(KavoFlashSystemTest, PortOptionNeedsNoMapSetUp) {
    std::string pty = StartSim({}, /*publish=*/false);
    // An empty map: only --port can lead the library to the phone.
    ToolResult r = RunTool({"--port", pty, "--slot0", md5Package_, "--slot1", modemPath_, "--pit",
                            pitPath_, "--repartition"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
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
    std::string tmp = dir_.Path() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    auto env = Env();
    env["TMPDIR"] = tmp;
    ChildProcess tool;
    ASSERT_TRUE(tool.Start({KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH, "--json", "--port",
                            pty, "--slot0", md5Package_},
                           env));
    ASSERT_TRUE(tool.WaitForOutput("\"event\":\"progress\"", 60s)) << tool.Out();
    ASSERT_EQ(ListDir(tmp).size(), 1u);
    EXPECT_EQ(ListDir(tmp)[0].rfind("kavo-flash-map.", 0), 0u);
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(30s), 130);
    EXPECT_THAT(tool.Out(), HasSubstr("{\"event\":\"interrupted\","));
    EXPECT_THAT(tool.Out(), HasSubstr("\"stage\":\"transfer\",\"bytes\":131072,"
                                      "\"total_bytes\":370000,\"exit_code\":130"));
    EXPECT_THAT(tool.Out(), HasSubstr("BOOT is incomplete"));
    EXPECT_TRUE(ListDir(tmp).empty()) << "the --port map was left behind";
}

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
}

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
    };
    for (const auto& c : cases) {
        ToolResult r = RunTool({"list", c.path});
        EXPECT_EQ(r.code, c.exitCode) << c.path << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.outPart));
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    }
    ToolResult listed = RunTool({"list", md5Package_});
    EXPECT_THAT(listed.out, HasSubstr("   0           512        300000  boot.img\n"));
    EXPECT_THAT(listed.out, HasSubstr("   1        301056         70000  system.img\n"));
}

} // namespace
} // namespace tooltest
