// Tests of the renderers: the plain, terminal and JSON forms of scripted runs, exact texts.
#include "renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kavoflash {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Msg {
    int64_t atMs;
    unsigned id;
    std::string text;
    int64_t lParam = 0;
};

// A 1 MiB run of two files whose progress comes every 100 ms.
std::vector<Msg> SuccessfulRun() {
    std::vector<Msg> m = {
        {0, DLMSG_LOG, "COM PORT", 7},
        {0, DLMSG_LOG, "Kavo v.3 engine (ID:7).."},
        {100, DLMSG_LOG, "File analysis.."},
        {200, DLMSG_LOG, "SetupConnection.."},
        {300, DLMSG_LOG, "Initialzation.."},
        {400, DLMSG_LOG, "Get PIT for mapping.."},
        {500, DLMSG_START, "Firmware update start..", 1048576},
        {500, DLMSG_LOG, "boot.img"},
    };
    for (int i = 1; i <= 8; ++i) {
        if (i == 5)
            m.push_back({500 + 100 * i, DLMSG_LOG, "system.img"});
        m.push_back({500 + 100 * i, DLMSG_PROGRESS, i <= 4 ? "BOOT" : "SYSTEM", 131072 * i});
    }
    m.push_back({1400, DLMSG_END_NOTICE, "", 102});
    m.push_back({1500, DLMSG_COMPLETED, "Completed.."});
    m.push_back({1500, DLMSG_COMPLETED, "Completed.."});
    return m;
}

void Drive(Renderer& r, const std::vector<Msg>& msgs,
           std::vector<std::string> packages = {"fw.tar.md5", "", "", ""}) {
    FlashMonitor monitor(0, packages, false);
    RunInfo info;
    info.toolVersion = "9.9.9";
    info.libraryPath = "libkavo3home.so";
    info.packages = packages;
    r.Begin(info);
    r.WaitingForPort(600, "");
    for (const auto& m : msgs)
        for (const auto& e : monitor.OnMessage(m.id, m.text, m.lParam, m.atMs))
            r.OnEvent(e, monitor, m.atMs);
    r.End(monitor.Outcome(), monitor, msgs.back().atMs);
}

size_t Count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        ++n;
    return n;
}

TEST(RendererTest, PlainFormHasStageLinesPeriodicProgressAndTheVerdict) {
    std::ostringstream out, err;
    HumanStyle style; // not a terminal, no colour, a line every 2 s at most
    auto r = MakeHumanRenderer(out, err, style);
    Drive(*r, SuccessfulRun());
    const std::string text = out.str();
    EXPECT_EQ(text.find('\r'), std::string::npos) << "no carriage returns outside a terminal";
    EXPECT_EQ(text.find("\x1b["), std::string::npos) << "no colours outside a terminal";
    EXPECT_THAT(text, HasSubstr("Waiting up to 600.0 s for the phone's download port...\n"));
    EXPECT_THAT(text, HasSubstr("Found the download port COM7.\n==> Checking packages\n"
                                "==> Connecting to the phone on COM7\n==> Starting the session\n"
                                "==> Reading the partition table\n"
                                "==> Writing firmware (1.0 MiB)\n    [1] boot.img\n"));
    // The first progress line, then nothing until the end (the run is shorter than 2 s).
    EXPECT_THAT(text, HasSubstr("    progress  12.5%  128.0 KiB / 1.0 MiB  1.3 MB/s  0:01 left  "
                                "BOOT\n    [2] system.img\n    progress 100.0%  1.0 MiB / "
                                "1.0 MiB  1.3 MB/s  0:00 left  SYSTEM\n==> Ending the session\n"));
    EXPECT_EQ(Count(text, "    progress "), 2u);
    EXPECT_THAT(text, HasSubstr("Summary:\n  files written   2\n  bytes written   1048576 of "
                                "1048576 (1.0 MiB)\n  time            1.5 s\n  result          "
                                "OK\n1048576 bytes (1.0 MB, 1.0 MiB) written, 2 files, 1.5 s, "
                                "699.0 kB/s\n"));
    EXPECT_EQ(err.str(), "");
}

TEST(RendererTest, PlainFormPrintsALineEveryPeriodOnALongRun) {
    std::ostringstream out, err;
    HumanStyle style;
    style.lineMs = 300;
    auto r = MakeHumanRenderer(out, err, style);
    Drive(*r, SuccessfulRun());
    // progress at 600..1300 ms every 100 ms: lines at 600, 900, 1200 and the 100 % one at 1300
    EXPECT_EQ(Count(out.str(), "    progress "), 4u) << out.str();
}

TEST(RendererTest, TerminalFormRedrawsInPlaceAtMostAtTheRedrawRate) {
    std::ostringstream out, err;
    HumanStyle style;
    style.terminal = true;
    style.redrawMs = 250;
    auto r = MakeHumanRenderer(out, err, style);
    Drive(*r, SuccessfulRun());
    const std::string text = out.str();
    // Draws at 600, 900, 1200 and 1300 (100 %); other lines lift the bar and put it back.
    EXPECT_EQ(Count(text, "\r\x1b[K[########################] 100.0%"), 1u) << text;
    EXPECT_THAT(text, HasSubstr("\r\x1b[K[###---------------------]  12.5%  128.0 KiB / 1.0 MiB"));
    EXPECT_THAT(text, HasSubstr("\r\x1b[K    [2] system.img\n\r\x1b[K[###"));
    EXPECT_THAT(text, HasSubstr("  SYSTEM\n==> Ending the session\n"));
    EXPECT_THAT(text, Not(HasSubstr("    progress ")));
    EXPECT_EQ(text.find("\x1b[32m"), std::string::npos) << "colour was not asked for";
}

TEST(RendererTest, ColourOnlyWhenAskedAndNotForNoColor) {
    struct Case {
        bool terminal;
        const char* noColor;
        bool want;
    } cases[] = {{true, nullptr, true},
                 {true, "", true},
                 {true, "1", false},
                 {false, nullptr, false},
                 {false, "1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(WantColor(c.terminal, c.noColor), c.want)
            << c.terminal << " " << (c.noColor ? c.noColor : "(unset)");

    std::ostringstream out, err;
    HumanStyle style;
    style.terminal = true;
    style.color = true;
    auto r = MakeHumanRenderer(out, err, style);
    Drive(*r, SuccessfulRun());
    EXPECT_THAT(out.str(), HasSubstr("\x1b[32mOK\x1b[0m"));
}

TEST(RendererTest, FailureGoesToStandardErrorWithStageCodeAndExitCode) {
    std::vector<Msg> run = SuccessfulRun();
    run.resize(10); // up to the first progress of boot.img
    run.push_back({700, DLMSG_ERROR, "", 3});
    run.push_back({800, DLMSG_COMPLETED, "Completed.."});
    std::ostringstream out, err;
    auto r = MakeHumanRenderer(out, err, HumanStyle{});
    Drive(*r, run);
    EXPECT_EQ(err.str(),
              "error: Sending the data of boot.img (partition BOOT) failed.\n"
              "       A chunk could not be written or was not acknowledged: the cable was "
              "pulled, the phone restarted, or it stopped answering. That partition is "
              "incomplete; put the phone back into download mode and flash again.\n");
    EXPECT_THAT(out.str(), HasSubstr("  files written   0 (boot.img incomplete)\n"));
    EXPECT_THAT(out.str(), HasSubstr("  result          FAILED while Writing firmware, library "
                                     "error code 3; exit 5 (transfer-failed)\n"));
    EXPECT_THAT(out.str(), Not(HasSubstr("bytes (")));
}

TEST(RendererTest, JsonFormIsOneEventALine) {
    std::ostringstream out;
    auto r = MakeJsonRenderer(out, 0);
    Drive(*r, SuccessfulRun());
    std::istringstream lines(out.str());
    std::string line;
    std::vector<std::string> kinds;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
        ASSERT_EQ(line.back(), '}') << line;
        kinds.push_back(line.substr(10, line.find('"', 10) - 10));
    }
    EXPECT_EQ(kinds.front(), "begin");
    EXPECT_EQ(kinds[1], "waiting_for_port");
    EXPECT_EQ(kinds.back(), "result");
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"port\",\"t\":0.000,\"com\":7}\n"));
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"stage\",\"t\":0.500,\"stage\":\"transfer\","
                                     "\"title\":\"Writing firmware\",\"total_bytes\":1048576}\n"));
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"file\",\"t\":0.500,\"index\":1,\"name\":"
                                     "\"boot.img\"}\n"));
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"progress\",\"t\":1.300,\"bytes\":1048576,"
                                     "\"total\":1048576,\"label\":\"SYSTEM\""));
    EXPECT_THAT(out.str(),
                HasSubstr("{\"event\":\"result\",\"t\":1.500,\"ok\":true,\"exit_code\":0,"
                          "\"class\":\"ok\",\"bytes\":1048576,\"total_bytes\":1048576,"
                          "\"files\":[\"boot.img\",\"system.img\"],\"elapsed_s\":1.500,"
                          "\"throughput_bps\":699051,\"message\":\"1048576 bytes (1.0 MB, "
                          "1.0 MiB) written, 2 files, 1.5 s, 699.0 kB/s\"}\n"));
}

TEST(RendererTest, VerdictLine) {
    EXPECT_EQ(VerdictLine(12582912, 3, 4.2),
              "12582912 bytes (12.6 MB, 12.0 MiB) written, 3 files, 4.2 s, 3.0 MB/s");
    EXPECT_EQ(VerdictLine(512, 1, 0.5), "512 bytes written, 1 file, 0.5 s, 1.0 kB/s");
    EXPECT_EQ(VerdictLine(0, 0, 0), "0 bytes written, 0 files, 0.0 s, 0 B/s");
}

} // namespace
} // namespace kavoflash
