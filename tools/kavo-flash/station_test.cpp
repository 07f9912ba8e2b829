// Tests of the station's board: reading the workers' JSON lines, the port field of the one JSON
// stream, the rows as plain lines and on a terminal, the summary and the station's exit code.
#include "station.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kavoflash {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the JSON reader and the station's board without starting a process: the tests pass in
// worker lines, exit statuses and fixed times, and compare what lands in a string stream. GoodRun
// and RefusedRun supply the two standard conversations, one that succeeds and one that ends with
// exit code 5. Board tests follow the order Join, WorkerLine, WorkerExit, Summary, since each step
// builds on the row the one before it left. Expected texts are exact down to the padding, so a
// change of column width in FormatRow shows up here.
TEST(StationJsonTest, ParsesTheWorkersLines) {
    JsonObject o;
    ASSERT_TRUE(ParseJsonObject("{\"event\":\"result\",\"t\":1.5,\"ok\":false,\"exit_code\":5,"
                                "\"files\":[\"a\",\"b]\"],\"x\":{\"y\":[1,{}]},\"stage\":null,"
                                "\"message\":\"The \\\"phone\\\" said \\u00e9\\ud83d\\ude00\\n\"}",
                                o));
    EXPECT_EQ(o["event"].text, "result");
    EXPECT_EQ(o["t"].kind, JsonValue::Kind::Number);
    EXPECT_DOUBLE_EQ(o["t"].number, 1.5);
    EXPECT_EQ(o["ok"].kind, JsonValue::Kind::Bool);
    EXPECT_FALSE(o["ok"].boolean);
    EXPECT_DOUBLE_EQ(o["exit_code"].number, 5);
    // Nested values come back as written. The ] inside "b]" must not end the array early.
    EXPECT_EQ(o["files"].text, "[\"a\",\"b]\"]");
    EXPECT_EQ(o["x"].text, "{\"y\":[1,{}]}");
    EXPECT_EQ(o["stage"].kind, JsonValue::Kind::Null);
    EXPECT_EQ(o["message"].text, "The \"phone\" said \xC3\xA9\xF0\x9F\x98\x80\n");

    // Each line breaks off or goes wrong at another point: no brace, no closing brace, no value,
    // no colon, a comma with no key behind it, text after the end, an array in place of an object,
    // and an unclosed string.
    const char* broken[] = {"",
                            "not json",
                            "{\"event\":\"stage\"",
                            "{\"a\":}",
                            "{\"a\" 1}",
                            "{\"a\":1,}",
                            "{\"a\":1} trailing",
                            "[1,2]",
                            "{\"a\":\"open}"};
    for (const char* line : broken)
        EXPECT_FALSE(ParseJsonObject(line, o)) << line;
    // Spaces around the braces are allowed, and an empty object is complete in itself.
    EXPECT_TRUE(ParseJsonObject(" {} ", o));
    EXPECT_TRUE(o.empty());
}

TEST(StationJsonTest, ThePortFieldFollowsTheEvent) {
    // Among the cases, "a,b" shows that a comma inside a string does not split a member, and the
    // last one that the field follows the first member that is kept, even when the worker's own
    // port came first.
    struct Case {
        std::string line, expected;
    } cases[] = {
        {"{\"event\":\"stage\",\"t\":0.1}", "{\"event\":\"stage\",\"port\":\"COM7\",\"t\":0.1}"},
        {"{\"event\":\"result\"}", "{\"event\":\"result\",\"port\":\"COM7\"}"},
        {"{}", "{\"port\":\"COM7\"}"},
        {"{\"event\":\"a,b\",\"x\":1}", "{\"event\":\"a,b\",\"port\":\"COM7\",\"x\":1}"},
        {"garbage", "garbage"},
        // A worker's own port field (the hint it waits with) gives way to the phone's.
        {"{\"event\":\"waiting_for_port\",\"budget_s\":2.0,\"port\":\"/dev/pts/9 as COM7\"}",
         "{\"event\":\"waiting_for_port\",\"port\":\"COM7\",\"budget_s\":2.0}"},
        {"{\"port\":\"x\", \"event\" : \"stage\"}", "{\"event\" : \"stage\",\"port\":\"COM7\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithPortField(c.line, "COM7"), c.expected);
}

// The lines one worker writes for a successful run of 262144 bytes.
std::vector<std::string> GoodRun() {
    // The order matters: the terminal test takes element 5, the first progress line, by its index.
    // The "port" event has a "com" member but no "port", so the board has to add one.
    return {"{\"event\":\"begin\",\"tool\":\"kavo-flash\"}",
            "{\"event\":\"waiting_for_port\",\"budget_s\":2.0,\"port\":\"/dev/pts/9 as COM7\"}",
            "{\"event\":\"port\",\"t\":0.0,\"com\":7}",
            "{\"event\":\"stage\",\"t\":0.0,\"stage\":\"connect\",\"title\":\"Connecting\"}",
            "{\"event\":\"stage\",\"t\":0.1,\"stage\":\"transfer\",\"title\":\"Writing\","
            "\"total_bytes\":262144}",
            "{\"event\":\"progress\",\"t\":0.2,\"bytes\":131072,\"total\":262144,\"label\":"
            "\"BOOT\",\"rate_bps\":1000000,\"eta_s\":0.1}",
            "{\"event\":\"progress\",\"t\":0.3,\"bytes\":262144,\"total\":262144,\"label\":"
            "\"BOOT\",\"rate_bps\":1100000,\"eta_s\":0.0}",
            "{\"event\":\"stage\",\"t\":0.3,\"stage\":\"end_session\",\"title\":\"Ending\"}",
            "{\"event\":\"result\",\"t\":0.4,\"ok\":true,\"exit_code\":0,\"class\":\"ok\","
            "\"bytes\":262144,\"total_bytes\":262144,\"throughput_bps\":900000,\"message\":"
            "\"262144 bytes written\"}"};
}

std::vector<std::string> RefusedRun() {
    // The result repeats the stage, so the row stays at "transfer" instead of turning to "done",
    // and it carries a detail that the summary appends to the message.
    return {"{\"event\":\"stage\",\"t\":0.0,\"stage\":\"transfer\",\"total_bytes\":262144}",
            "{\"event\":\"result\",\"t\":0.2,\"ok\":false,\"exit_code\":5,\"class\":\"transfer-"
            "failed\",\"bytes\":0,\"total_bytes\":262144,\"stage\":\"transfer\",\"message\":"
            "\"The phone refused a transfer request for boot.img.\",\"detail\":\"Flash again.\"}"};
}

TEST(StationBoardTest, PlainLinesAndTheSummary) {
    std::ostringstream out;
    HumanStyle style;
    // Plain output, with columns 0 so that rows are not cut.
    StationBoard board(out, false, style, 0);
    size_t a = board.Join("COM7", "/dev/pts/9", 1000);
    size_t b = board.Join("COM8", "/dev/pts/10", 1000);
    for (const auto& l : GoodRun())
        board.WorkerLine(a, l, 1200);
    for (const auto& l : RefusedRun())
        board.WorkerLine(b, l, 1300);
    board.WorkerStderr(b, "a line on standard error", 1300);
    EXPECT_EQ(board.Running(), 2u) << "a worker runs until its process has ended";
    // The statuses match the results already reported, so these calls only set the end times: 2.0
    // s for COM7 and 1.0 s for COM8.
    board.WorkerExit(a, 0, 3000);
    board.WorkerExit(b, 5, 2000);
    EXPECT_EQ(board.Running(), 0u);
    board.Stopping(false, 3000);
    board.Summary(false, 3000);
    const std::string s = out.str();
    EXPECT_THAT(s, HasSubstr("COM7 (/dev/pts/9): phone joined\n"));
    // No total is known while connecting, so the percentage is "-".
    EXPECT_THAT(s, HasSubstr("COM7   /dev/pts/9      connect          -  -          running\n"));
    // The transfer stage brings the total while bytes is still 0, hence 0.0%. The progress lines
    // that follow print nothing by themselves, as Tick is not called here.
    EXPECT_THAT(s, HasSubstr("COM7   /dev/pts/9      transfer      0.0%  -          running\n"));
    EXPECT_THAT(s, HasSubstr("COM7   /dev/pts/9      done        100.0%  900.0 kB/s OK\n"));
    EXPECT_THAT(s, HasSubstr("COM8   /dev/pts/10     transfer      0.0%  -          FAILED "
                             "(exit 5)\n"));
    // The common rate is 262144 bytes over the 2.0 s from the first start to the last end, about
    // 131.1 kB/s, while COM7's own row shows the 900.0 kB/s its worker reported.
    EXPECT_THAT(s, HasSubstr("Stopping: no new phones are taken, and none is running.\n"
                             "Station summary: 2 phone(s), 1 OK, 1 failed; 256.0 KiB in 2.0 s, "
                             "131.1 kB/s together\n"
                             "  port   tty             result          bytes       time     "
                             "throughput\n"
                             "  COM7   /dev/pts/9      OK              262144      2.0 s    "
                             "900.0 kB/s\n"
                             "  COM8   /dev/pts/10     FAILED (exit 5) 0           1.0 s    -\n"
                             "      The phone refused a transfer request for boot.img. Flash "
                             "again.\n"
                             "Station exit 5 (transfer-failed).\n"));
    // Plain output must hold no carriage return, which belongs to redrawing on a terminal.
    EXPECT_EQ(s.find('\r'), std::string::npos);
    // COM7 succeeded, so the first row that is not OK is COM8 with its 5. An interruption
    // overrides that with 130.
    EXPECT_EQ(board.ExitCode(false), 5);
    EXPECT_EQ(board.ExitCode(true), 130);
}

TEST(StationBoardTest, ExitCodes) {
    // When sawResult is false no worker line is sent at all, and the exit status alone has to
    // decide.
    struct Case {
        const char* name;
        std::vector<int> statuses; // one phone each; -1: refused run, else a good run
        bool sawResult;
        int expected;
        std::string lastMessage = {}; // of the last phone, when given
    } cases[] = {
        {"no phone", {}, true, 3},
        {"all good", {0, 0, 0}, true, 0},
        {"the first failure counts", {0, -1, 0}, true, 5},
        {"a worker that says nothing and exits 0 failed", {0}, false, 1},
        // Its status counts, not what it said before: a crash after the verdict is a failure.
        {"a worker that crashes after its verdict",
         {0, 134},
         true,
         134,
         "The worker ended with status 134 after it had reported: 262144 bytes written"},
        {"a killed worker",
         {137},
         false,
         137,
         "The worker was ended by signal 9 before it reported a result."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        StationBoard board(out, true, HumanStyle{}, 0);
        for (int st : c.statuses) {
            // Names the phones COM1, COM2 and so on from the number of rows so far.
            size_t i = board.Join("COM" + std::to_string(board.Rows().size() + 1), "/dev/x", 0);
            if (c.sawResult)
                for (const auto& l : st < 0 ? RefusedRun() : GoodRun())
                    board.WorkerLine(i, l, 10);
            // A refused run ends with 5, the code in its own result line, so the two agree. In the
            // crash case GoodRun reports 0 and the status is 134, which replaces the verdict.
            board.WorkerExit(i, st < 0 ? 5 : st, 20);
        }
        EXPECT_EQ(board.ExitCode(false), c.expected);
        if (!c.lastMessage.empty()) {
            EXPECT_EQ(board.Rows().back().message, c.lastMessage);
        }
    }
}

TEST(StationBoardTest, OneJsonStreamWithAPortOnEveryLine) {
    std::ostringstream out;
    StationBoard board(out, true, HumanStyle{}, 0);
    // The first call sets the start of the clock to 0, so the "t" values below are simply the
    // given times over 1000.
    board.Message("Station: hello", 0);
    size_t a = board.Join("COM7", "/dev/pts/9", 0);
    size_t b = board.Join("COM8", "/dev/pts/10", 0);
    for (const auto& l : GoodRun())
        board.WorkerLine(a, l, 100);
    board.WorkerLine(b, "not a json line", 100);
    board.WorkerStderr(b, "==1==ERROR: something", 100);
    board.Stopping(false, 150);
    // COM7's status matches its result and adds no line, which is why one "result" from the
    // station follows "station_stopping" below, the one for COM8.
    board.WorkerExit(a, 0, 200);
    board.WorkerExit(b, 134, 200); // no result line: the station writes one
    board.Summary(false, 300);
    std::istringstream lines(out.str());
    std::string line;
    std::vector<std::string> events;
    while (std::getline(lines, line)) {
        JsonObject o;
        ASSERT_TRUE(ParseJsonObject(line, o)) << line;
        events.push_back(o["event"].text);
        // These three events speak for the whole station. They must have no port, and all others
        // must have one that is a string.
        const bool stationWide = o["event"].text == "station_note" ||
                                 o["event"].text == "station_stopping" ||
                                 o["event"].text == "station_result";
        EXPECT_EQ(o.count("port") == 1 && o["port"].kind == JsonValue::Kind::String, !stationWide)
            << line;
    }
    // The events appear in the order of the calls above: nine from COM7's worker, then COM8's
    // stray text and its standard error, each wrapped in an event.
    EXPECT_EQ(events, (std::vector<std::string>{"station_note", "phone", "phone", "begin",
                                                "waiting_for_port", "port", "stage", "stage",
                                                "progress", "progress", "stage", "result",
                                                "worker_output", "worker_stderr",
                                                "station_stopping", "result", "station_result"}));
    EXPECT_THAT(out.str(),
                HasSubstr("{\"event\":\"result\",\"port\":\"COM8\",\"t\":0.200,\"ok\":false,"
                          "\"exit_code\":134,\"class\":"));
    // Both phones still count as running, although COM7 has reported its result, because neither
    // process had ended at that time.
    EXPECT_THAT(out.str(), HasSubstr("\"mode\":\"finish\",\"running\":2}"));
    // The elapsed time runs from the joins at 0 to the exits at 200, not to the summary at 300, so
    // 262144 bytes in 0.2 s give 1310720.
    EXPECT_THAT(out.str(),
                HasSubstr("{\"event\":\"station_result\",\"t\":0.300,\"phones\":2,\"ok\":1,"
                          "\"failed\":1,\"interrupted\":0,\"exit_code\":134,\"bytes\":262144,"
                          "\"elapsed_s\":0.200,\"throughput_bps\":1310720,\"results\":[{\"port\":"
                          "\"COM7\",\"tty\":\"/dev/pts/9\",\"class\":\"ok\",\"exit_code\":0,"
                          "\"bytes\":262144},{\"port\":\"COM8\""));
}

TEST(StationBoardTest, ATerminalRedrawsTheRowsInPlaceWithinItsWidth) {
    std::ostringstream out;
    HumanStyle style;
    style.terminal = true;
    // Width 44 leaves 43 columns for a row: 7 + 16 + 12 + 6 + 2. The rate and the result word fall
    // off the end, and the expected rows stop at the two spaces after the percentage.
    StationBoard board(out, false, style, 44);
    size_t a = board.Join("COM7", "/dev/pts/9", 0);
    // Nothing has been drawn yet, so there is no move up in front of the first row.
    EXPECT_EQ(out.str(), "\r\x1b[KCOM7   /dev/pts/9      waiting          -  \n");
    out.str("");
    board.Join("COM8", "/dev/pts/10", 0);
    // The block moves up over the one row drawn and comes back with two.
    EXPECT_EQ(out.str(), "\x1b[1A\r\x1b[KCOM7   /dev/pts/9      waiting          -  \n"
                         "\r\x1b[KCOM8   /dev/pts/10     waiting          -  \n");
    out.str("");
    board.Message("Stopping", 10);
    // The message takes the place of the old first row, and both rows come back below it.
    EXPECT_EQ(out.str(), "\x1b[2A\r\x1b[KStopping\n"
                         "\r\x1b[KCOM7   /dev/pts/9      waiting          -  \n"
                         "\r\x1b[KCOM8   /dev/pts/10     waiting          -  \n");
    out.str("");
    // Progress alone waits for the next tick; a new stage is drawn at once.
    board.WorkerLine(a, GoodRun()[5], 20);
    EXPECT_EQ(out.str(), "");
    board.Tick(300);
    EXPECT_THAT(out.str(), HasSubstr("\x1b[2A\r\x1b[KCOM7   /dev/pts/9      waiting      50.0%"));
    std::istringstream rows(out.str());
    std::string row;
    while (std::getline(rows, row)) {
        // The text of a row starts behind its last erase sequence, which is three characters long;
        // the first line also has the move up in front. The rows are ASCII, so bytes equal
        // columns.
        size_t text = row.rfind("\x1b[K");
        ASSERT_NE(text, std::string::npos) << row;
        EXPECT_LE(row.size() - text - 3, 43u) << "wider than the terminal: " << row;
    }
    out.str("");
    // The redraw at 300 cleared the changed mark, so this tick has nothing to draw.
    board.Tick(310);
    EXPECT_EQ(out.str(), "") << "nothing changed since the last redraw";
}

TEST(StationBoardTest, RowsAreCutCleanly) {
    PhoneRow r;
    r.com = "COM7";
    // Three two-byte characters, so a cut counted in bytes would differ from one counted in code
    // points.
    r.tty = "/dev/\xC3\xA9\xC3\xA9\xC3\xA9";
    EXPECT_EQ(StationBoard::FormatRow(r, 9), "COM7   /d");
    // "COM7   /dev/" takes 12 columns and two of the accented letters fill the other two; the
    // result is 14 columns but 16 bytes.
    EXPECT_EQ(StationBoard::FormatRow(r, 14), "COM7   /dev/\xC3\xA9\xC3\xA9");
    EXPECT_THAT(StationBoard::FormatRow(r, 0), HasSubstr("running"));
    // An escape sequence in a device name must not reach the terminal, where it would act as a
    // command and upset the rows.
    r.tty = "/dev/\x1b[2J";
    EXPECT_THAT(StationBoard::FormatRow(r, 0), Not(HasSubstr("\x1b")));
}

} // namespace
} // namespace kavoflash
