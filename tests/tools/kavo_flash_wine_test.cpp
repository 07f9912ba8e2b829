// System test of the Windows kavo-flash.exe of both Windows builds (x64 and x86): the real
// Kavo3Home.dll of the same width under Wine against download-sim, published in Wine's registry
// and linked as a COM port. Skips for a Windows build that is not there, or without Wine.
#include "child_process.h"
#include "test_packages.h"
#include "windows_builds.h"
#include "wine_prefix.h"

#include "format/md5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tooltest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Tries each colon-separated entry of PATH in order and returns the first path the process may
// execute, or an empty string, which SetUp takes as a reason to skip. An unset PATH is handled
// like an empty one.
std::string FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string all = path != nullptr ? path : "";
    size_t start = 0;
    // The comparison is <= so that the last entry is tried too. For "a:b", size 3, the ends are 1
    // and 3, and start goes 0, 2, 4, which ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        std::string candidate = all.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// Z:\tmp\... : Wine's drive for the Unix root.
std::string WinePath(const std::string& unixPath) {
    std::string p = "Z:" + unixPath;
    for (auto& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

// Runs each test against one Windows build. SetUp must fill env_, prepare the prefix and start the
// Wine server in that order, because the simulators and the tool started later have to share one
// prefix and one live registry.
class KavoFlashWineTest : public ::testing::TestWithParam<testwine::WindowsBuild> {
protected:
    void SetUp() override {
        exe_ = GetParam().dir + "/tools/kavo-flash/kavo-flash.exe";
        dll_ = GetParam().dir + "/kavo3home/Kavo3Home.dll";
        wine_ = FindInPath("wine");
        wineserver_ = FindInPath("wineserver");
        if (!FileExists(exe_) || !FileExists(dll_) || wine_.empty() || wineserver_.empty())
            GTEST_SKIP() << "needs kavo-flash.exe and Kavo3Home.dll of the " << GetParam().preset
                         << " preset, and Wine";
        env_ = {{"WINEPREFIX", std::string(KAVO_FLASH_WINE_PREFIX)},
                {"WINEDEBUG", std::string("-all")},
                {"KAVO3HOME_TIME_SCALE", std::string("10")}};
        // The callback lends PreparePrefix this fixture's environment, so env_ has to be filled
        // first. It reports -1 for a command that cannot be started. An empty result means the
        // prefix is ready; other text becomes the failure message.
        std::string why = testwine::PreparePrefix(KAVO_FLASH_WINE_PREFIX, wine_, wineserver_,
                                                  [this](const std::vector<std::string>& argv) {
                                                      ChildProcess child;
                                                      if (!child.Start(argv, env_))
                                                          return -1;
                                                      return child.Wait(180s);
                                                  });
        ASSERT_EQ(why, "");
        // A persistent server keeps the registry entry that download-sim adds (the serial-port
        // map is volatile) until the tool runs.
        ChildProcess server;
        ASSERT_TRUE(server.Start({wineserver_, "-p"}, env_));
        // This waits for the launching process only: wineserver puts itself in the background, and
        // -p keeps it there with no clients connected.
        server.Wait(30s);
    }

    void TearDown() override {
        // GoogleTest calls TearDown after a skip as well, when wineserver_ may be empty and there
        // is nothing to run.
        if (wineserver_.empty())
            return;
        sim_.reset();
        ChildProcess kill;
        // Ending the persistent server drops the volatile serial-port map, so the next test does
        // not see this one's ports.
        if (kill.Start({wineserver_, "-k"}, env_))
            kill.Wait(30s);
    }

    std::string exe_, dll_, wine_, wineserver_;
    std::map<std::string, std::optional<std::string>> env_;
    std::unique_ptr<ChildProcess> sim_;
    TempDir dir_;
};

TEST_P(KavoFlashWineTest, FlashesThroughTheDllAndExplainsABadPackage) {
    // The sizes add up to the 270000 bytes expected in the JSON below. Neither is a multiple of
    // 512, so both members carry tar padding.
    const std::string boot(200000, 'b'), system(70000, 's');
    std::string archive =
        TarMember("boot.img", boot) + TarMember("system.img", system) + std::string(1024, '\0');
    // The digest covers the archive alone, including its two closing zero blocks; the MD5 line is
    // appended after them.
    std::string digest = CMD5::DigestHex(archive.data(), archive.size());
    std::string good = dir_.Write("fw.tar.md5", archive + digest + "  fw.tar\n");
    std::string damaged = archive;
    // Offset 1000 is past the 512-byte header, at byte 488 of boot.img's data. The headers stay
    // intact and only the digest disagrees.
    damaged[1000] ^= 1;
    std::string bad = dir_.Write("bad.tar.md5", damaged + digest + "  bad.tar\n");
    // A 28-byte header and two 132-byte entries, 292 bytes in all, with the entry count at offset
    // 4. The entries begin at 28 and 160.
    std::string pit(28 + 2 * 132, '\0');
    pit[4] = 2;
    const char* names[2][2] = {{"BOOT", "boot.img"}, {"SYSTEM", "system.img"}};
    for (int i = 0; i < 2; ++i) {
        size_t at = 28 + 132 * static_cast<size_t>(i);
        pit[at + 4] = 1;                        // device type 1
        pit[at + 8] = static_cast<char>(i + 1); // identifier
        // The names are copied without a terminator; the zero-filled string already supplies it.
        std::memcpy(&pit[at + 36], names[i][0], std::strlen(names[i][0]));
        std::memcpy(&pit[at + 68], names[i][1], std::strlen(names[i][1]));
    }
    // The same package renamed (its MD5 line keeps the old name), an archive whose numbers end
    // in a space as bsdtar writes them, and a tar cut inside its last member.
    std::string renamed = dir_.Write("renamed-build.tar.md5", archive + digest + "  fw.tar\n");
    std::string spaced = archive;
    // The second header follows the first header and its padded data: 200000 bytes round up to 391
    // blocks, so it starts at 512 + 200192 = 200704. Offset 124 is the 12-byte size field, and +
    // 11 is its last byte.
    for (size_t header : {size_t{0}, 512 + ((boot.size() + 511) / 512) * 512})
        spaced[header + 124 + 11] = ' ';
    std::string bsd = dir_.Write("bsd.tar", spaced);
    // Removes the 1024 closing bytes and 5000 more: 144 of padding and 4856 of system.img's data.
    // There is no MD5 line, so the refusal has to come from the member's length.
    std::string cut = dir_.Write("cut.tar", archive.substr(0, archive.size() - 1024 - 5000));
    std::string pitPath = dir_.Write("phone.pit", pit);
    std::string out = dir_.Path() + "/received";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);

    struct Case {
        std::string package;
        int exitCode;
        std::string outPart;
    } cases[] = {
        {good, 0, "\"ok\":true,\"exit_code\":0,\"class\":\"ok\",\"bytes\":270000"},
        {bad, 4, "\"class\":\"package-check-failed\""},
        {renamed, 0, "\"ok\":true,\"exit_code\":0,\"class\":\"ok\",\"bytes\":270000"},
        {bsd, 0, "\"ok\":true,\"exit_code\":0,\"class\":\"ok\",\"bytes\":270000"},
        // Refused before the port search, by the same reader as the library's.
        {cut, 4, "member system.img runs past the end of the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        // Every case gets a fresh simulator on the same COM9, replacing the previous one.
        sim_ = std::make_unique<ChildProcess>();
        ASSERT_TRUE(sim_->Start({DOWNLOAD_SIM_PATH, "--com", "9", "--wine-prefix",
                                 std::string(KAVO_FLASH_WINE_PREFIX), "--wine-reg", "--pit",
                                 pitPath, "--out-dir", out, "--quiet", "--timeout-ms", "120000"},
                                env_));
        // The tool must not start before the port is in the registry, so the test waits for the
        // simulator's message.
        ASSERT_TRUE(sim_->WaitForOutput("successfully", 60s))
            << "download-sim did not publish itself: " << sim_->Out() << sim_->Err();
        ChildProcess tool;
        ASSERT_TRUE(tool.Start({wine_, exe_, "--library", WinePath(dll_), "--json", "--slot0",
                                WinePath(c.package), "--pit", WinePath(pitPath)},
                               env_));
        EXPECT_EQ(tool.Wait(180s), c.exitCode) << tool.Out() << tool.Err();
        EXPECT_THAT(tool.Out(), HasSubstr(c.outPart));
        if (c.exitCode == 0) {
            // Received files carry the partition names from the PIT, not the names of the archive
            // members.
            EXPECT_EQ(ReadFile(out + "/BOOT"), boot);
            EXPECT_EQ(ReadFile(out + "/SYSTEM"), system);
        }
    }
}

// Two phones in the registry's map: devices lists both, and since the library always takes the
// first entry of that system-wide map, --port accepts only that one and --all is refused.
TEST_P(KavoFlashWineTest, ChoosingAmongPhonesInTheRegistryMap) {
    std::string archive = TarMember("boot.img", std::string(100000, 'b')) + std::string(1024, '\0');
    std::string package = dir_.Write("fw.tar", archive);
    std::string pit(28 + 132, '\0');
    pit[4] = 1;
    pit[28 + 4] = 1;
    pit[28 + 8] = 1;
    std::memcpy(&pit[28 + 36], "BOOT", 4);
    std::memcpy(&pit[28 + 68], "boot.img", 8);
    std::string pitPath = dir_.Write("phone.pit", pit);
    // Both simulators stay alive for the whole test, as the cases below share them.
    std::vector<std::unique_ptr<ChildProcess>> sims;
    std::vector<std::string> outs;
    for (int i = 0; i < 2; ++i) {
        outs.push_back(dir_.Path() + "/received" + std::to_string(i));
        ASSERT_EQ(mkdir(outs.back().c_str(), 0700), 0);
        sims.push_back(std::make_unique<ChildProcess>());
        // The first simulator gets device 0 and COM9, the second device 1 and COM12. Waiting for
        // each before starting the next makes COM9 the first entry of the map.
        ASSERT_TRUE(sims.back()->Start(
            {DOWNLOAD_SIM_PATH, "--device", std::to_string(i), "--com", std::to_string(9 + 3 * i),
             "--wine-prefix", std::string(KAVO_FLASH_WINE_PREFIX), "--wine-reg", "--pit", pitPath,
             "--out-dir", outs.back(), "--quiet", "--timeout-ms", "120000"},
            env_));
        ASSERT_TRUE(sims.back()->WaitForOutput("successfully", 60s))
            << "download-sim did not publish itself: " << sims.back()->Out() << sims.back()->Err();
    }
    // Returns the finished process so that callers can read its output. It uses EXPECT because
    // ASSERT macros cannot be used in a lambda that returns a value.
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {wine_, exe_, "--library", WinePath(dll_)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto tool = std::make_unique<ChildProcess>();
        EXPECT_TRUE(tool->Start(argv, env_));
        EXPECT_GE(tool->Wait(180s), 0);
        return tool;
    };
    auto list = run({"devices", "--json"});
    // The doubled backslashes are those of the JSON text itself. The match stops after the device
    // field, leaving later fields open.
    EXPECT_THAT(list->Out(), HasSubstr("{\"map\":\"HKLM\\\\HARDWARE\\\\DEVICEMAP\\\\SERIALCOMM\","
                                       "\"map_readable\":true,\"ports\":[{\"com\":\"COM9\","
                                       "\"com_number\":9,\"device\":0,"));
    EXPECT_THAT(list->Out(), HasSubstr("{\"com\":\"COM12\",\"com_number\":12,\"device\":1,"));
    auto plain = run({"devices"});
    EXPECT_THAT(plain->Out(), HasSubstr("The library takes the first; on Windows it cannot be told "
                                        "to take another (the map is the system's)."));

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string words;
    } cases[] = {
        {{"--port", "COM12"},
         2,
         "Cannot choose COM12 here: the library always takes the first download port of the "
         "serial-port map, COM9."},
        {{"--port", "Z:\\dev\\null"}, 2, "--port takes a COM name here, such as COM7."},
        {{"--all"}, 2, "--all is not available on Windows."},
        {{"--port", "COM9"}, 0, "\"ok\":true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(),
                    {"--json", "--slot0", WinePath(package), "--pit", WinePath(pitPath)});
        auto tool = run(args);
        // run has already waited for the exit, so this second call only fetches the status.
        EXPECT_EQ(tool->Wait(1s), c.exitCode) << tool->Out() << tool->Err();
        // Both streams are searched together, so a case need not say which one carries its
        // message.
        EXPECT_THAT(tool->Out() + tool->Err(), HasSubstr(c.words));
    }
    EXPECT_EQ(ReadFile(outs[0] + "/BOOT"), std::string(100000, 'b'));
    EXPECT_TRUE(ListDir(outs[1]).empty()) << "the second phone was written to";
}

// Each test runs once per listed build; SetUp skips those whose files are absent.
INSTANTIATE_TEST_SUITE_P(Builds, KavoFlashWineTest, ::testing::ValuesIn(testwine::WindowsBuilds()),
                         testwine::WindowsBuildName());

} // namespace
} // namespace tooltest
