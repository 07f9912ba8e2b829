// Tests of the renderers: the plain, terminal and JSON forms of scripted runs, exact texts.
#include "renderer.h"

#include "text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace kavoflash {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One scripted library message. Drive passes the fields to FlashMonitor::OnMessage together with
// the time, so a test sets the whole course of a run, its clock included, without a phone or a
// real wait. Entries that need no number leave lParam out and get 0.
struct Msg {
    int64_t atMs;
    unsigned id;
    std::string text;
    int64_t lParam = 0;
};

// A 1 MiB run of two files whose progress comes every 100 ms.
std::vector<Msg> SuccessfulRun() {
    // Eight messages come before the loop. Tests that cut the run short with resize(10) rely on
    // this count: they keep these eight and the progress at 600 and 700 ms.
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
        // The second file's name must come before its first progress: at 1000 ms system.img is
        // announced, and the SYSTEM progress of the same time follows it.
        if (i == 5)
            m.push_back({500 + 100 * i, DLMSG_LOG, "system.img"});
        // The byte count runs over both files and does not start again at the second: BOOT ends at
        // 4 * 131072 = 524288, SYSTEM goes on at 655360, and the eighth step reaches 1048576, the
        // total announced by DLMSG_START.
        m.push_back({500 + 100 * i, DLMSG_PROGRESS, i <= 4 ? "BOOT" : "SYSTEM", 131072 * i});
    }
    m.push_back({1400, DLMSG_END_NOTICE, "", 102});
    m.push_back({1500, DLMSG_COMPLETED, "Completed.."});
    // The completion comes twice at the same time, so each test that keeps the end of this run
    // also covers the repeat. Its 1500 ms is the end time behind the "1.5 s" in the expected
    // texts.
    m.push_back({1500, DLMSG_COMPLETED, "Completed.."});
    return m;
}

// Plays a script through a fresh FlashMonitor into the renderer, in the order Begin,
// WaitingForPort, events, End. The script must not be empty, because the time of its last message
// is the time of End.
void Drive(Renderer& r, const std::vector<Msg>& msgs,
           std::vector<std::string> packages = {"fw.tar.md5", "", "", ""}) {
    FlashMonitor monitor(0, packages, false);
    RunInfo info;
    info.toolVersion = "9.9.9";
    info.libraryPath = "libkavo3home.so";
    info.packages = packages;
    r.Begin(info);
    r.WaitingForPort(600, "", "");
    // A message may give several events or none. The monitor has taken in the whole message before
    // the renderer sees its first event, so the state passed along is already that of the message.
    for (const auto& m : msgs)
        for (const auto& e : monitor.OnMessage(m.id, m.text, m.lParam, m.atMs))
            r.OnEvent(e, monitor, m.atMs);
    r.End(monitor.Outcome(), monitor, msgs.back().atMs);
}

// Counts occurrences by searching again one character after each hit, so overlapping ones count
// too: "aa" is found twice in "aaa". An empty part would match at each position, so callers pass a
// real text.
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
    // One unbroken text, so an extra or missing line between the stages fails the test. COM7 comes
    // from the lParam of the "COM PORT" message and 1.0 MiB from that of DLMSG_START.
    EXPECT_THAT(text, HasSubstr("Found the download port COM7.\n==> Checking packages\n"
                                "==> Connecting to the phone on COM7\n==> Starting the session\n"
                                "==> Reading the partition table\n"
                                "==> Writing firmware (1.0 MiB)\n    [1] boot.img\n"));
    // The first progress line, then nothing until the end (the run is shorter than 2 s).
    EXPECT_THAT(text, HasSubstr("    progress  12.5%  128.0 KiB / 1.0 MiB  1.3 MB/s  0:01 left  "
                                "BOOT\n    [2] system.img\n    progress 100.0%  1.0 MiB / "
                                "1.0 MiB  1.3 MB/s  0:00 left  SYSTEM\n==> Ending the session\n"));
    // The lines are those of 600 ms and 1300 ms. They are only 700 ms apart, less than the 2000 ms
    // period, so the second is there because 100 % is printed without waiting for the period. At
    // 131072 bytes per 100 ms the rate is 1.3 MB/s, and the 917504 bytes left after the first step
    // take 0.7 s, shown as 0:01.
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
    // The "[2] system.img" line at 1000 ms falls between two progress lines and must not restart
    // the period. If it did, the next line would come at 1300 instead of 1200, and the count would
    // be 3.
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
    // Progress comes every 100 ms, so a limit of 250 ms takes effect at the next step after it: a
    // draw at 600 allows the next from 850, which is the step at 900, and then the one at 1200.
    style.redrawMs = 250;
    // Wide enough for the full bar of 24 cells, which the exact texts below need. With no width
    // given the renderer takes 80 columns, where the bar may be shorter.
    style.columns = [] { return 120; };
    auto r = MakeHumanRenderer(out, err, style);
    Drive(*r, SuccessfulRun());
    const std::string text = out.str();
    // Draws at 600, 900, 1200 and 1300 (100 %); other lines lift the bar and put it back.
    EXPECT_EQ(Count(text, "\r\x1b[K[########################] 100.0%"), 1u) << text;
    // 12.5 % of 24 cells is 3 filled ones. Each draw starts with a carriage return and the ANSI
    // code that erases to the end of the line, so nothing of a longer earlier line is left behind.
    EXPECT_THAT(text, HasSubstr("\r\x1b[K[###---------------------]  12.5%  128.0 KiB / 1.0 MiB"));
    // The file line first erases the bar, then takes its row, and the bar is drawn again below it
    // at once, outside the redraw rate. "[###" is only the start of the bar and matches any fill
    // of three cells or more.
    EXPECT_THAT(text, HasSubstr("\r\x1b[K    [2] system.img\n\r\x1b[K[###"));
    // When the transfer ends, the last bar is closed with a line feed and stays on the screen; the
    // next stage line starts below it and does not overwrite it.
    EXPECT_THAT(text, HasSubstr("  SYSTEM\n==> Ending the session\n"));
    EXPECT_THAT(text, Not(HasSubstr("    progress ")));
    EXPECT_EQ(text.find("\x1b[32m"), std::string::npos) << "colour was not asked for";
}

// An empty NO_COLOR counts as unset, hence the true for "". The second half checks that
// HumanStyle::color reaches the output: 32 is the ANSI code for green and 0 resets it.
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
    // The error has a code but no text, so the names in the expected message come from what the
    // monitor remembers: the latest file, boot.img, and the latest progress label, BOOT.
    run.push_back({700, DLMSG_ERROR, "", 3});
    // A completion still follows the error. It must not turn the run into a success: the outcome
    // stays the failure reported before it.
    run.push_back({800, DLMSG_COMPLETED, "Completed.."});
    std::ostringstream out, err;
    auto r = MakeHumanRenderer(out, err, HumanStyle{});
    Drive(*r, run);
    // The whole stream is compared, so the headline and its indented explanation are all that goes
    // to standard error. The summary with the stage, the code and the exit code stays on standard
    // output.
    EXPECT_EQ(err.str(),
              "error: Sending the data of boot.img (partition BOOT) failed.\n"
              "       A chunk could not be written or was not acknowledged: the cable was "
              "pulled, the phone restarted, or it stopped answering. That partition is "
              "incomplete; put the phone back into download mode and flash again.\n");
    EXPECT_THAT(out.str(), HasSubstr("  files written   0 (boot.img incomplete)\n"));
    EXPECT_THAT(out.str(), HasSubstr("  result          FAILED while Writing firmware, library "
                                     "error code 3; exit 5 (transfer-failed)\n"));
    // "bytes (" occurs in the verdict line, as in "1048576 bytes (1.0 MB", but not in the
    // summary's "bytes written" row, so its absence shows that a failed run gets no verdict.
    EXPECT_THAT(out.str(), Not(HasSubstr("bytes (")));
}

TEST(RendererTest, JsonFormIsOneEventALine) {
    std::ostringstream out;
    // No clock is given, so the begin and waiting_for_port lines carry the real steady time. The
    // test therefore compares only their kinds; the texts checked in full belong to events timed
    // by the script.
    auto r = MakeJsonRenderer(out, 0);
    Drive(*r, SuccessfulRun());
    std::istringstream lines(out.str());
    std::string line;
    std::vector<std::string> kinds;
    while (std::getline(lines, line)) {
        // Asserts rather than expectations, since the next steps index into the line. The prefix
        // is 10 characters long, so the kind starts at position 10 and runs to the next quote.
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
    // The time is in seconds with three decimals, the throughput in whole bytes per second:
    // 1048576 / 1.5 gives 699050.67, rounded to 699051. The files are listed in the order in which
    // they were announced.
    EXPECT_THAT(out.str(),
                HasSubstr("{\"event\":\"result\",\"t\":1.500,\"ok\":true,\"exit_code\":0,"
                          "\"class\":\"ok\",\"bytes\":1048576,\"total_bytes\":1048576,"
                          "\"files\":[\"boot.img\",\"system.img\"],\"elapsed_s\":1.500,"
                          "\"throughput_bps\":699051,\"message\":\"1048576 bytes (1.0 MB, "
                          "1.0 MiB) written, 2 files, 1.5 s, 699.0 kB/s\"}\n"));
}

TEST(RendererTest, VerdictLine) {
    // MB counts in powers of 1000 and MiB in powers of 1024: 12582912 is 12.58 million bytes and
    // exactly 12 * 1048576. The rate is decimal: 12582912 / 4.2 is about 2996000 bytes a second,
    // shown as 3.0 MB/s.
    EXPECT_EQ(VerdictLine(12582912, 3, 4.2),
              "12582912 bytes (12.6 MB, 12.0 MiB) written, 3 files, 4.2 s, 3.0 MB/s");
    // A small count has no scaled forms in brackets, and a single file is written in the singular.
    // 512 bytes in half a second are 1024 a second, shown as 1.0 kB/s.
    EXPECT_EQ(VerdictLine(512, 1, 0.5), "512 bytes written, 1 file, 0.5 s, 1.0 kB/s");
    // A run of no length must not divide by zero; its rate is given as 0 B/s.
    EXPECT_EQ(VerdictLine(0, 0, 0), "0 bytes written, 0 files, 0.0 s, 0 B/s");
}

// A hostile phone's partition name, a package's file name and an error text carry terminal
// controls: none reaches the output raw, in either form of the human output.
TEST(RendererTest, TextsFromThePhoneAndThePackageCannotDriveTheTerminal) {
    // The sequence that sets a terminal's window title, closed by BEL; the one below it clears the
    // screen. Either would visibly act on the terminal if it were written raw.
    const std::string title = "\x1b]0;owned\x07";
    const std::string clear = "\x1b[2J";
    std::vector<Msg> m = SuccessfulRun();
    for (auto& msg : m) {
        if (msg.id == DLMSG_PROGRESS)
            msg.text = "BOOT" + title;
        if (msg.text == "system.img")
            msg.text = "system" + clear + ".img";
    }
    // Both errors go in before the last three messages, the end notice and the two completions, so
    // the times of the script stay in ascending order. The first carries its meaning in the text,
    // the second only in the code.
    m.insert(m.end() - 3, {1350, DLMSG_ERROR, "Rqt ID: 102 " + clear, 0});
    m.insert(m.end() - 3, {1360, DLMSG_ERROR, "", 3});
    for (bool terminal : {false, true}) {
        std::ostringstream out, err;
        HumanStyle style;
        style.terminal = terminal;
        style.color = terminal;
        style.columns = [] { return 200; }; // wide enough for the whole label
        auto r = MakeHumanRenderer(out, err, style);
        Drive(*r, m);
        // The texts are split between the two streams, the failure going to standard error, so
        // both are searched together.
        const std::string all = out.str() + err.str();
        // The terminal form writes escape codes of its own for colour and redraws, so a ban on
        // every ESC would fail. The checks look for the exact sequences put into the texts, and
        // for ESC with a closing bracket.
        EXPECT_THAT(all, Not(HasSubstr(title))) << terminal;
        EXPECT_THAT(all, Not(HasSubstr(clear))) << terminal;
        EXPECT_THAT(all, Not(HasSubstr("\x1b]"))) << terminal;
        // The control characters must appear spelled out as \x1B and \x07. Dropping the whole text
        // would satisfy the checks above, but the user would lose the name.
        EXPECT_THAT(all, HasSubstr("BOOT\\x1B]0;owned\\x07")) << terminal;
        EXPECT_THAT(all, HasSubstr("system\\x1B[2J.img")) << terminal;
    }
}

// Widths from a narrow split window to a wide one: the bar is never wider than the terminal
// less one column (so it never wraps), gives up its parts in order, keeps its length while the
// figures change, and a cut label ends in "..." at a whole character or escape.
TEST(RendererTest, ProgressBarFitsEveryWidth) {
    ProgressFigures f;
    f.sent = 383 * 1024;
    f.total = 9 * 1024 * 1024 + 512 * 1024;
    f.rate = 1.6e6;
    f.secondsLeft = 5.5;
    f.label = "SYSTEM_EXTENDED_PARTITION_NAME";
    // Examples of the cuts: 40 columns leave 39, of which the bar and percentage take 21, so the
    // label gets 18, its last three the dots. 30 columns leave the label its minimum of 8. At 20
    // the bar goes, and the label gets 11. At 10 only one column would be left for a label, so it
    // is dropped.
    struct Case {
        int columns;
        std::string expected;
    } cases[] = {
        {200, "[------------------------]   3.9%  383.0 KiB / 9.5 MiB    1.6 MB/s   0:06 left  "
              "SYSTEM_EXTENDED_PARTITION_NAME"},
        {100, "[------------------------]   3.9%  383.0 KiB / 9.5 MiB    1.6 MB/s   0:06 left  "
              "SYSTEM_EXTENDED_..."},
        {80, "[---------------]   3.9%  383.0 KiB / 9.5 MiB    1.6 MB/s   0:06 left  SYSTE..."},
        {60, "[----------]   3.9%   0:06 left  SYSTEM_EXTENDED_PARTITI..."},
        {40, "[----------]   3.9%  SYSTEM_EXTENDED..."},
        {30, "[----------]   3.9%  SYSTE..."},
        {20, "  3.9%  SYSTEM_E..."},
        {10, "  3.9%"},
        {5, "3.9%"},
        {0, ""},
    };
    for (const auto& c : cases) {
        const std::string line = ProgressBarLine(f, c.columns, false);
        EXPECT_EQ(line, c.expected) << c.columns;
        // The max keeps the limit at 0 for a width of 0. Without it, -1 would become a huge size_t
        // and the check would pass for any line.
        EXPECT_LE(DisplayColumns(line), static_cast<size_t>(std::max(c.columns - 1, 0)))
            << c.columns;
    }
    // The same layout at 1 % and at 99 %, and for a short label as for none.
    ProgressFigures late = f;
    late.sent = f.total - 1000;
    late.rate = 12.5e6;
    late.secondsLeft = 0;
    late.label = "";
    // The closing bracket marks the end of the bar. It must not move when the rate needs one more
    // digit (12.5 instead of 1.6 MB/s) or when the label is empty, or the figures would jump from
    // one redraw to the next.
    EXPECT_EQ(ProgressBarLine(late, 80, false).find(']'), ProgressBarLine(f, 80, false).find(']'));
    // Colour codes take no columns.
    EXPECT_EQ(DisplayColumns(ProgressBarLine(f, 80, true)),
              DisplayColumns(ProgressBarLine(f, 80, false)));
    // A label of escapes and UTF-8 is cut between whole units.
    f.label = "\x1b]0;x\x07\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    // 33 columns leave 11 for the label: 4 for \x1B, 4 for "]0;x" and 3 for the dots. The
    // following \x07 takes 4 columns as one unit and is left out whole. The 16 columns of the next
    // case hold it and one two-byte letter.
    EXPECT_EQ(ProgressBarLine(f, 33, false), "[----------]   3.9%  \\x1B]0;x...");
    EXPECT_EQ(ProgressBarLine(f, 38, false), "[----------]   3.9%  \\x1B]0;x\\x07\xc3\xa9...");
}

// Width is counted in columns as shown, not in bytes: a two-byte letter takes one column, an
// escaped control character four. The text with the ESC thus needs 1 + 4 + 3 + 1 = 9 columns and
// is cut at 8. With 3 columns only the dots fit, with 0 nothing.
TEST(RendererTest, FitTextCutsAtWholeUnits) {
    struct Case {
        std::string text;
        size_t columns;
        std::string expected;
    } cases[] = {
        {"BOOT", 4, "BOOT"},
        {"BOOTLOADER", 8, "BOOTL..."},
        {"\xc3\xa9t\xc3\xa9 long", 6, "\xc3\xa9t\xc3\xa9..."},
        {"a\x1b[2Jb", 8, "a\\x1B..."},
        {"a\x1b[2Jb", 9, "a\\x1B[2Jb"},
        {"abcdef", 3, "..."},
        {"abcdef", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FitText(c.text, c.columns), c.expected) << c.text << " " << c.columns;
}

// After a file's "[n] name" line the bar is drawn again from the run's state: never with the
// label of the file before it.
TEST(RendererTest, FileLineNeverBringsBackThePreviousLabel) {
    std::ostringstream out, err;
    HumanStyle style;
    style.terminal = true;
    style.columns = [] { return 120; };
    auto r = MakeHumanRenderer(out, err, style);
    Drive(*r, SuccessfulRun());
    const std::string text = out.str();
    const size_t file2 = text.find("    [2] system.img\n");
    ASSERT_NE(file2, std::string::npos) << text;
    // A bar starts with "[" right after the erase code, while a file line starts with spaces, so
    // this finds the bar and not another line that was lifted above it.
    const size_t nextBar = text.find("\r\x1b[K[", file2);
    ASSERT_NE(nextBar, std::string::npos);
    // Cuts out this one redraw, up to the carriage return of the next. The search starts one
    // character later so as not to find the redraw's own.
    const std::string redraw = text.substr(nextBar, text.find('\r', nextBar + 1) - nextBar);
    // At this point the latest progress message still had the label BOOT, although the file is
    // already system.img.
    EXPECT_THAT(redraw, Not(HasSubstr("BOOT"))) << redraw;
}

TEST(RendererTest, QuietShowsOnlyTheVerdictOrTheError) {
    {
        std::ostringstream out, err;
        HumanStyle style;
        style.verbosity = Verbosity::Quiet;
        auto r = MakeHumanRenderer(out, err, style);
        Drive(*r, SuccessfulRun());
        // Equality on the whole stream: a stage, a progress line or a summary would fail it. The
        // failing run below must leave standard output empty, so its summary is left out too.
        EXPECT_EQ(out.str(), "1048576 bytes (1.0 MB, 1.0 MiB) written, 2 files, 1.5 s, "
                             "699.0 kB/s\n");
        EXPECT_EQ(err.str(), "");
    }
    {
        std::ostringstream out, err;
        HumanStyle style;
        style.verbosity = Verbosity::Quiet;
        auto r = MakeHumanRenderer(out, err, style);
        std::vector<Msg> m = SuccessfulRun();
        m.resize(10);
        m.push_back({1000, DLMSG_ERROR, "", 3});
        m.push_back({1000, DLMSG_COMPLETED, "Completed.."});
        Drive(*r, m);
        EXPECT_EQ(out.str(), "");
        EXPECT_THAT(err.str(), HasSubstr("error: Sending the data of boot.img (partition BOOT) "
                                         "failed.\n"));
    }
}

TEST(RendererTest, VerboseShowsEveryMessageWithItsTime) {
    std::ostringstream out, err;
    HumanStyle style;
    style.verbosity = Verbosity::Verbose;
    // Times are shown relative to this start: a message at 1250 ms appears as 0.250 and one at
    // 63500 ms as 62.500. They stay in seconds beyond a minute.
    style.startMs = 1000;
    auto r = MakeHumanRenderer(out, err, style);
    r->Message(DLMSG_LOG, "File analysis..", 0, 1250);
    r->Message(DLMSG_PROGRESS, "BOOT", 131072, 63500);
    r->Message(DLMSG_ERROR, "\x1b[2J", 3, 64000);
    EXPECT_EQ(out.str(), "  [    0.250] log        \"File analysis..\" 0\n"
                         "  [   62.500] progress   \"BOOT\" 131072\n"
                         "  [   63.000] error      \"\\x1B[2J\" 3\n");
    std::ostringstream normalOut, normalErr;
    // With normal verbosity Message prints nothing.
    auto normal = MakeHumanRenderer(normalOut, normalErr, HumanStyle{});
    normal->Message(DLMSG_LOG, "File analysis..", 0, 1250);
    EXPECT_EQ(normalOut.str(), "");
}

// A silent phone: the first notice says what is awaited and for how long at most, a repeat
// only every half minute, and any message starts the count again.
TEST(RendererTest, SilenceIsExplainedWithItsLimit) {
    std::ostringstream out, err;
    auto r = MakeHumanRenderer(out, err, HumanStyle{});
    FlashMonitor monitor(0, {"fw.tar", "", "", ""}, false);
    Wait ack{"reply", "the phone to acknowledge the data of BOOT", 120};
    // The limit counts from the latest message, so the time left is the limit less the time
    // waited: 120 - 3.2 gives 117. The call at 3.5 s prints nothing, the one at 33.4 s comes 30.2
    // s after the first notice and does, and the one at 40 s is again too early.
    r->Waiting(ack, 3.2, monitor, 3200);
    r->Waiting(ack, 3.5, monitor, 3500);
    r->Waiting(ack, 33.4, monitor, 33400);
    r->Waiting(ack, 40, monitor, 40000);
    Wait check{"package_check", "the library's check of the packages", -1};
    // This event is what lets the next notice through: it comes only 11.6 s after the last one. It
    // also makes that notice read "Waiting" and not "Still waiting". The negative limit of the
    // package check leaves out the "at most" part.
    r->OnEvent(Event(Event::Note, Stage::Analysis, "x"), monitor, 41000);
    r->Waiting(check, 4, monitor, 45000);
    EXPECT_EQ(out.str(),
              "    Waiting for the phone to acknowledge the data of BOOT (3 s so far, at most "
              "117 s more)...\n"
              "    Still waiting for the phone to acknowledge the data of BOOT (33 s so far, at "
              "most 87 s more)...\n"
              "    x\n"
              "    Waiting for the library's check of the packages (4 s so far)...\n");
}

TEST(RendererTest, JsonLinesAllCarryTheTimeAndInterruptsAStateCode) {
    std::ostringstream out;
    int64_t now = 0;
    // The clock reads now by reference, so setting the variable moves the time of the calls that
    // get none passed in.
    auto r = MakeJsonRenderer(out, 0, [&] { return now; });
    RunInfo info;
    info.toolVersion = "9.9.9";
    info.packages = {"fw.tar", "", "", ""};
    now = 3;
    // The note is held back until Begin has written its line, but keeps the time of its call: it
    // comes second in the output with 0.003, after a begin line with 0.005.
    r->ToolNote("precheck", "Checked 1 package."); // comes after begin
    now = 5;
    r->Begin(info);
    now = 7;
    r->WaitingForPort(600, "/dev/ttyACM0 as COM1", "/dev/ttyACM0");
    FlashMonitor monitor(0, info.packages, false);
    for (const auto& e : monitor.OnMessage(DLMSG_START, "Firmware update start..", 1000, 100))
        r->OnEvent(e, monitor, 100);
    r->Waiting(Wait{"reply", "the phone to acknowledge the data of BOOT", 120}, 4, monitor, 4100);
    RunState st = monitor.State();
    r->Interrupted(st, PhoneStateAfterInterrupt(st), 4200);
    // A tool error takes its time from the clock, which still stands at 7 ms, so its line says
    // 0.007 although the interrupt before it was given 4200 ms.
    r->ToolError(kExitUsage, "bad", "worse");
    std::istringstream lines(out.str());
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        EXPECT_THAT(line,
                    testing::ContainsRegex("^\\{\"event\":\"[a-z_]+\",\"t\":[0-9]+\\.[0-9]{3},"))
            << line;
        all.push_back(line);
    }
    // The seven lines are begin, the held note, the port wait, the stage event of DLMSG_START, the
    // wait, the interrupt and the tool error. The assert keeps the indexing below within bounds.
    ASSERT_EQ(all.size(), 7u) << out.str();
    EXPECT_THAT(all[0], HasSubstr("{\"event\":\"begin\",\"t\":0.005,\"tool\":\"kavo-flash\","));
    EXPECT_EQ(all[1], "{\"event\":\"note\",\"t\":0.003,\"stage\":\"precheck\",\"text\":"
                      "\"Checked 1 package.\"}");
    // The port field holds what the user gave, not the longer hint that is meant for people.
    EXPECT_THAT(all[2], HasSubstr(",\"port\":\"/dev/ttyACM0\"}"));
    EXPECT_EQ(all[4], "{\"event\":\"waiting\",\"t\":4.100,\"stage\":\"transfer\",\"for\":"
                      "\"reply\",\"text\":\"the phone to acknowledge the data of BOOT\","
                      "\"waited_s\":4.0,\"left_s\":116.0}");
    // DLMSG_START has put the run into the transfer stage, so an interrupt now reports the
    // firmware as incomplete, once as a code for programs and once as a sentence.
    EXPECT_THAT(all[5], HasSubstr("\"exit_code\":130,\"state\":\"firmware_incomplete\","
                                  "\"phone_state\":\"The firmware was being written"));
    EXPECT_THAT(all[6], HasSubstr("{\"event\":\"result\",\"t\":0.007,\"ok\":false,"));
}

} // namespace
} // namespace kavoflash
