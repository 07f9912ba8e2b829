// One phone life with the Windows flashing tool: phone-sim runs the daemon; the PC asks it with
// AT+QRX? to restart for a download; the phone comes back in download mode, its port published
// in a Wine prefix (a COM link in dosdevices, the value in the registry's serial-port map);
// kavo-flash.exe of a Windows build, with the Kavo3Home.dll of the same width, finds the port
// through that map and flashes a firmware set; every partition the phone received is compared
// with the package byte for byte; the phone restarts normally and the daemon answers on the PC's
// port again. Once per Windows build (x64, x86); skips for a build that is not there, or without
// Wine.
#include "phone_fixture.h"
#include "support/harness.h"
#include "windows_builds.h"
#include "wine_prefix.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testwine::WindowsBuild;

const std::string kPrefix = WINE_LIFE_PREFIX;
constexpr int kCom = 7; // the phone's download port, COM7
// Budgets of the steps that wait for Wine (a first start of its services is slow).
constexpr long kWineMs = 180000;
constexpr int kPublishMs = 120000;

std::string ReadLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A file that the phone received under its download folder and the one it must equal.
struct Written {
    std::string received; // ROOT/download/received/<name>
    std::string original; // in the firmware folder
};

class PhoneLifeUnderWine : public phonetest::PhoneTest,
                           public ::testing::WithParamInterface<WindowsBuild> {
protected:
    std::string Exe() const { return GetParam().dir + "/tools/kavo-flash/kavo-flash.exe"; }
    std::string Dll() const { return GetParam().dir + "/kavo3home/Kavo3Home.dll"; }

    phonetest::PhoneOptions options() override {
        phonetest::PhoneOptions o = PhoneTest::options();
        o.args = {"--download-pit", fw_ / "phone.pit", "--download-wine-prefix",
                  kPrefix,          "--download-com",  std::to_string(kCom)};
        return o;
    }

    void SetUp() override {
        wine_ = testwine::FindProgram("wine");
        wineserver_ = testwine::FindProgram("wineserver");
        if (wine_.empty() || wineserver_.empty())
            GTEST_SKIP() << "wine is not installed";
        for (const std::string& file : {Exe(), Dll()})
            if (!kvtest::Exists(file))
                GTEST_SKIP() << file << " is not built (cmake --preset " << GetParam().preset
                             << " && cmake --build --preset " << GetParam().preset << ")";
        env_ = {"WINEPREFIX=" + kPrefix, "WINEDEBUG=-all"};
        auto run = [this](const std::vector<std::string>& argv) { return RunWine(argv); };
        ASSERT_EQ(testwine::PreparePrefix(kPrefix, wine_, wineserver_, run), "");
        wine_started_ = true;
        // The serial-port map is volatile: it lasts as long as the server that holds it. A
        // persistent server of this test's own keeps the value that the phone's download mode
        // adds until the tool runs, and the first Wine program below starts Wine's services
        // under this test (not under the phone, whose descriptors they would keep).
        ASSERT_EQ(RunWine({wineserver_, "-p"}), 0);
        // A value left by an earlier run would point the search at a stale port.
        RunWine({wine_, "reg", "delete", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", "/v",
                 "\\Device\\kvcdmdm0", "/f"});
        MakeFirmware();
        if (HasFatalFailure())
            return;
        PhoneTest::SetUp();
    }

    void TearDown() override {
        PhoneTest::TearDown();
        if (wine_started_)
            RunWine({wineserver_, "-k"});
    }

    int RunWine(const std::vector<std::string>& argv) {
        kvtest::Child child;
        if (!child.Start(argv, env_, work_ / "wine.out", work_ / "wine.err"))
            return -1;
        return child.Wait(kWineMs);
    }

    // The firmware set of a PC suite: a tar package with its MD5 line (two members the partition
    // table names), a raw modem image, and the partition table the phone has and is given anew.
    void MakeFirmware() {
        const std::vector<kvtest::PitRow> table = {{0, 1, 1, 0, 0, "BOOT", "boot.img"},
                                                   {0, 1, 2, 0, 0, "SYSTEM", "system.img"},
                                                   {1, 1, 3, 0, 0, "EFS", "efs.img"}};
        ASSERT_TRUE(kvtest::WriteBytes(fw_ / "phone.pit", kvtest::BuildPit(table)));
        // Sizes across the 128 KiB chunks and the end of a chunk.
        ASSERT_TRUE(kvtest::WriteBytes(fw_ / "boot.img", kvtest::PatternBytes(300000, 11)));
        ASSERT_TRUE(kvtest::WriteBytes(fw_ / "system.img", kvtest::PatternBytes(3 * 131072, 12)));
        ASSERT_TRUE(kvtest::WriteBytes(fw_ / "modem.bin", kvtest::PatternBytes(77777, 13)));
        const std::vector<std::string> tar = {"tar",          "--format=ustar", "-cf",
                                              "firmware.tar", "boot.img",       "system.img"};
        ASSERT_EQ(kvtest::RunCommand(tar, fw_.Path(), 60000), 0);
        ASSERT_EQ(kvtest::RunCommand({"md5sum", "firmware.tar"}, fw_.Path(), 60000,
                                     fw_ / "firmware.tar.md5sum"),
                  0);
        std::vector<uint8_t> package = kvtest::ReadBytes(fw_ / "firmware.tar");
        std::vector<uint8_t> line = kvtest::ReadBytes(fw_ / "firmware.tar.md5sum");
        ASSERT_FALSE(line.empty());
        package.insert(package.end(), line.begin(), line.end());
        ASSERT_TRUE(kvtest::WriteBytes(fw_ / "firmware.tar.md5", package));
    }

    kvtest::TempDir work_, fw_;
    std::string wine_, wineserver_;
    std::vector<std::string> env_;
    bool wine_started_ = false;
};

TEST_P(PhoneLifeUnderWine, DownloadModeFlashAndBackToNormal) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");

    // The PC suite asks for the restart into download mode; the daemon answers nothing.
    ASSERT_TRUE(pc.send("AT+QRX?\r"));
    ASSERT_TRUE(phone.wait_for("/reboot-requests", "download"));
    EXPECT_EQ(pc.read_quiet(), "");
    ASSERT_TRUE(phonetest::eventually([&] { return phone.status("mode") == "download"; }))
        << phone.command("status");
    EXPECT_EQ(phone.status("cable"), "pulled") << "the normal-mode port is gone in download mode";

    // Published as Wine shows a COM port: the link to the download port's pty, then the value.
    const std::string link = kPrefix + "/dosdevices/com" + std::to_string(kCom);
    ASSERT_TRUE(phone.wait_for("/download/download.log", "published", 1, kPublishMs))
        << phone.read("/download/download-sim.out");
    EXPECT_EQ(ReadLink(link).compare(0, 9, "/dev/pts/"), 0) << link << " -> " << ReadLink(link);

    // kavo-flash.exe finds the phone through the registry's serial-port map and flashes it.
    std::vector<std::string> env = env_;
    env.push_back("KAVO3HOME_TIME_SCALE=10");
    kvtest::Child tool;
    ASSERT_TRUE(tool.Start({wine_, Exe(), "--library", testwine::WindowsPath(Dll()), "--json",
                            "--slot0", testwine::WindowsPath(fw_ / "firmware.tar.md5"), "--slot1",
                            testwine::WindowsPath(fw_ / "modem.bin"), "--pit",
                            testwine::WindowsPath(fw_ / "phone.pit"), "--repartition"},
                           env, work_ / "flash.out", work_ / "flash.err"));
    const int toolStatus = tool.Wait(kWineMs);
    const std::string toolOut = kvtest::ReadFile(work_ / "flash.out");
    const std::string toolErr = kvtest::ReadFile(work_ / "flash.err");
    EXPECT_EQ(toolStatus, 0) << toolOut << toolErr << phone.read("/download/download.log");
    EXPECT_NE(toolOut.find("\"event\":\"port\""), std::string::npos) << toolOut;
    EXPECT_NE(toolOut.find("\"com\":" + std::to_string(kCom) + "}"), std::string::npos) << toolOut;
    EXPECT_NE(toolOut.find("\"ok\":true,\"exit_code\":0"), std::string::npos) << toolOut;

    // At the end of the session the phone restarts normally: download mode is over, the cable's
    // port is back (a new pty) and the daemon started again.
    ASSERT_TRUE(phonetest::eventually([&] {
        return phone.status("mode") == "normal" && phone.status("cable") == "plugged";
    })) << phone.command("status");
    EXPECT_EQ(phone.count("/phonesim.log", "download-sim: exited 0"), 1u)
        << phone.read("/phonesim.log");
    // (Its sanitizer reports are read with the other programs' when the phone stops.)
    EXPECT_NE(phone.read("/download/download.summary").find("violations 0\nexit-status 0\n"),
              std::string::npos)
        << phone.read("/download/download.summary") << phone.read("/download/download.log");

    const std::string received = phone.path("/download/received/");
    const Written written[] = {
        {"BOOT", fw_ / "boot.img"},
        {"SYSTEM", fw_ / "system.img"},
        {"direct-0", fw_ / "modem.bin"},
        {"uploaded.pit", fw_ / "phone.pit"},
    };
    for (const Written& w : written) {
        SCOPED_TRACE(w.received);
        std::vector<uint8_t> want = kvtest::ReadBytes(w.original);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(kvtest::ReadBytes(received + w.received) == want)
            << "differs from " << w.original;
    }
    EXPECT_FALSE(kvtest::Exists(received + "EFS")) << "nothing names that partition";
    // Gone from Wine as from a PC when the phone leaves download mode: the link and the value.
    EXPECT_NE(ReadLink(link).compare(0, 9, "/dev/pts/"), 0) << "the COM link outlived the port";
    EXPECT_EQ(RunWine({wine_, "reg", "query", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", "/v",
                       "\\Device\\kvcdmdm0"}),
              1)
        << "the serial-port map still lists the download port: "
        << kvtest::ReadFile(work_ / "wine.out");

    // The daemon answers on the PC's port again.
    ASSERT_TRUE(reopen_pc());
    ASSERT_TRUE(ready(2)) << phone.read("/portmuxd.log");
    EXPECT_EQ(at("ATZ\r"), "\r\nOK\r\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, PhoneLifeUnderWine, ::testing::ValuesIn(testwine::WindowsBuilds()),
                         testwine::WindowsBuildName());

} // namespace
