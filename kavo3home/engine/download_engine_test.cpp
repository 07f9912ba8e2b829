// Unit tests of the engine: one-click trailer recognition, Report, the step runner and the
// worker thread's final message.
#include "engine/download_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_test_support.h"

using kavotest::HostMessage;
using kavotest::HostWindow;
using kavotest::TempFile;

namespace {

// ---------------------------------------------------------------------------------------
// One-click trailer

std::string TrailerBytes(const char16_t* magic, size_t magicOffset) {
    // The buffer starts as zeros, so a field that is not written below reads as 0, and the zeros
    // behind the magic text serve as its terminator.
    std::string trailer(ONE_CLICK_TRAILER_SIZE, '\0');
    // Pairs of byte offset and value. The test reads them back as pitOffset, pitSize, repartition,
    // transferParamB, transferParamA and extraEndRequest; note that B at 88 lies before A at 92,
    // which the different values 22 and 11 would reveal if they were swapped.
    const int32_t ints[][2] = {{0, 4096}, {4, 1000}, {8, 1}, {88, 22}, {92, 11}, {348, 1}};
    for (const auto& kv : ints) {
        std::memcpy(&trailer[static_cast<size_t>(kv[0])], &kv[1], 4);
    }
    // The record of package slot 1 starts at byte 96, with its size 4 bytes in and its name 10
    // bytes in. The name copy takes 10 bytes: the nine letters of "modem.bin" and the NUL.
    const int32_t slot1Size = 77;
    std::memcpy(&trailer[96 + 4], &slot1Size, 4);
    std::memcpy(&trailer[96 + 10], "modem.bin", 10);
    // Written as 16-bit units without the terminator: the 24 units of the exact magic placed at
    // 284 fill bytes 284 to 331. A row passes another magicOffset to move the text while every
    // other field stays put.
    for (size_t i = 0; magic[i] != 0; ++i) {
        const uint16_t unit = magic[i];
        std::memcpy(&trailer[magicOffset + 2 * i], &unit, 2);
    }
    return trailer;
}

// One file image and the oneClick value that detection must settle on for it.
struct TrailerCase {
    const char* name;
    std::string fileContent;
    int expectedOneClick;
};
// Rows print as their names, so test names stay the same from run to run.
void PrintTo(const TrailerCase& row, std::ostream* os) {
    *os << row.name;
}

class OneClickDetection : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(OneClickDetection, RecognisesOnlyTheExactMagicAtOffset284) {
    const TrailerCase& c = GetParam();
    TempFile file(c.fileContent, "Kavo3Home.dll");
    CDownloadEngine engine(nullptr, 3);
    // The constructor has already run detection on the library's own file, so this second call
    // also relies on DetectOneClick resetting oneClick and closing a file left open before it
    // looks at the new path.
    engine.DetectOneClick(file.WidePath().c_str());
    EXPECT_EQ(engine.oneClick, c.expectedOneClick);
    // The rule the rest of the engine builds on: moduleFile stays open exactly when oneClick is 1,
    // and a file without the magic is closed again.
    EXPECT_EQ(engine.moduleFile.IsOpen(), c.expectedOneClick == 1);
    if (c.expectedOneClick == 1) {
        EXPECT_EQ(engine.trailer.pitOffset, 4096);
        EXPECT_EQ(engine.trailer.pitSize, 1000);
        EXPECT_EQ(engine.trailer.repartition, 1);
        EXPECT_EQ(engine.trailer.transferParamB, 22);
        EXPECT_EQ(engine.trailer.transferParamA, 11);
        EXPECT_EQ(engine.trailer.extraEndRequest, 1);
        // Fatal on null, because the next two lines dereference the result.
        ASSERT_NE(engine.trailer.PackageSlot(1), nullptr);
        EXPECT_EQ(engine.trailer.PackageSlot(1)->size, 77);
        EXPECT_STREQ(engine.trailer.PackageSlot(1)->name, "modem.bin");
        // PackageSlot can return null, so its result has to be tested before use.
        EXPECT_EQ(engine.trailer.PackageSlot(3), nullptr);
    }
}

std::vector<TrailerCase> TrailerCases() {
    // Filler in front of the trailer, which shows that the trailer is located from the end of the
    // file and not from its start.
    const std::string body(5000, 'x');
    std::string noNul = TrailerBytes(u"Kavo3 One Click Download", 284);
    // The 24 magic units end at byte 332, so this fills bytes 332 to 347, eight more units, up to
    // the integer at 348. Only the low byte of each unit is set; the high byte stays 0, which
    // makes each one a wide 'A'.
    for (size_t i = 284 + 2 * 24; i < 348; i += 2) {
        noNul[i] = 'A'; // magic text not ended inside its field
    }
    // Each rejected row breaks one condition. In "trailer_not_last" the extra byte moves the last
    // 352 bytes on by one, so the magic appears at 283 instead of 284. "short_file" and
    // "empty_file" hold less than a whole trailer and must be turned down without a failure.
    return {
        {"exact", body + TrailerBytes(u"Kavo3 One Click Download", 284), 1},
        {"only_trailer", TrailerBytes(u"Kavo3 One Click Download", 284), 1},
        {"lower_case", body + TrailerBytes(u"kavo3 one click download", 284), 0},
        {"longer_text", body + TrailerBytes(u"Kavo3 One Click Download!", 284), 0},
        {"shifted", body + TrailerBytes(u"Kavo3 One Click Download", 286), 0},
        {"trailer_not_last", body + TrailerBytes(u"Kavo3 One Click Download", 284) + "z", 0},
        {"no_nul_in_field", body + noNul, 0},
        {"short_file", std::string(100, 'y'), 0},
        {"empty_file", std::string(), 0},
    };
}

// The row name becomes part of the test name, so it must be unique within its table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trailers, OneClickDetection, ::testing::ValuesIn(TrailerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed open shows the file error in a message box and returns early, after oneClick was
// already set to 0, so the engine carries on in normal mode.
TEST(OneClickDetectionFile, MissingFileIsNormalMode) {
    CDownloadEngine engine(nullptr, 3);
    engine.DetectOneClick(L"/nonexistent-kavo-dir/Kavo3Home.dll");
    EXPECT_EQ(engine.oneClick, 0);
    EXPECT_FALSE(engine.moduleFile.IsOpen());
}

// ---------------------------------------------------------------------------------------
// Report

TEST(Report, FirstLineOfTheEngineCarriesItsPortNumber) {
    // The host is declared outside the inner block so that it outlives the engine; the line is
    // sent from the constructor, so no step has to run.
    HostWindow host;
    { CDownloadEngine engine(host.Handle(), 12); }
    const auto messages = host.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].id, static_cast<UINT>(DLMSG_LOG));
    EXPECT_EQ(messages[0].text, L"Kavo v.3 engine (ID:12)..");
    EXPECT_EQ(messages[0].lParam, 0);
}

// send must cause exactly one host message; the other members are what that message has to carry.
struct ReportCase {
    const char* name;
    std::function<void(CDownloadEngine&)> send;
    UINT id;
    std::wstring text;
    LPARAM lParam;
};
void PrintTo(const ReportCase& row, std::ostream* os) {
    *os << row.name;
}

class ReportTexts : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTexts, SendsExactlyThisText) {
    const ReportCase& c = GetParam();
    HostWindow host;
    CDownloadEngine engine(host.Handle(), 1);
    // Taken after construction, so the engine's own first messages are not counted as the row's
    // message.
    const size_t before = host.Messages().size();
    c.send(engine);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back().id, c.id);
    EXPECT_EQ(messages.back().text, c.text);
    EXPECT_EQ(messages.back().lParam, c.lParam);
    // Strictly less than 128, because the bound includes the NUL: 127 units is the longest text a
    // host can receive.
    EXPECT_LT(messages.back().text.size(), static_cast<size_t>(KAVO_TEXT_UNITS));
}

std::vector<ReportCase> ReportCases() {
    const std::wstring fits(127, L'a');
    const std::wstring tooLong(128, L'b');
    // 128 units do not fit with their NUL, so 128 - 1 - 3 = 124 units are kept and the three dots
    // bring the text to 127.
    const std::wstring cut = std::wstring(124, L'b') + L"...";
    // The rows with directives prove that names are never taken as a format. The two error rows
    // rest on the string table having no such entries: the loaded text is empty, so only " (Line:
    // 194)" or nothing remains. In "null_format" the 102 is the lParam, not a format argument.
    return {
        {"null_format", [](CDownloadEngine& e) { e.Report(nullptr, DLMSG_END_NOTICE, 102); },
         DLMSG_END_NOTICE, L"", 102},
        {"numbers",
         [](CDownloadEngine& e) {
             e.Report(L"Rqt ID: %d Fail. (Res: 0x%08X)", DLMSG_ERROR, 0, 102, 0xFFFFFFFFu);
         },
         DLMSG_ERROR, L"Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)", 0},
        {"literal_name_with_directives",
         [](CDownloadEngine& e) { e.ReportText(DLMSG_PROGRESS, 5, L"%s%n%d%%x"); }, DLMSG_PROGRESS,
         L"%s%n%d%%x", 5},
        {"narrow_name_with_directives",
         [](CDownloadEngine& e) { e.ReportTextA(DLMSG_LOG, 0, "sys%n%s.img"); }, DLMSG_LOG,
         L"sys%n%s.img", 0},
        {"long_narrow_name_is_cut",
         [](CDownloadEngine& e) { e.ReportTextA(DLMSG_LOG, 0, std::string(200, 'b').c_str()); },
         DLMSG_LOG, std::wstring(124, L'b') + L"...", 0},
        {"null_literal", [](CDownloadEngine& e) { e.ReportText(DLMSG_LOG, 0, nullptr); }, DLMSG_LOG,
         L"", 0},
        {"127_units_fit", [fits](CDownloadEngine& e) { e.ReportText(DLMSG_LOG, 0, fits.c_str()); },
         DLMSG_LOG, fits, 0},
        {"128_units_are_cut",
         [tooLong](CDownloadEngine& e) { e.ReportText(DLMSG_LOG, 0, tooLong.c_str()); }, DLMSG_LOG,
         cut, 0},
        {"formatted_text_is_cut",
         [tooLong](CDownloadEngine& e) { e.Report(L"%s", DLMSG_LOG, 0, tooLong.c_str()); },
         DLMSG_LOG, cut, 0},
        {"formatted_127_units_fit",
         [fits](CDownloadEngine& e) { e.Report(L"%s", DLMSG_LOG, 0, fits.c_str()); }, DLMSG_LOG,
         fits, 0},
        {"error_with_line",
         [](CDownloadEngine& e) { e.ReportErrorLine(DLERR_FILE_OPEN, IDS_FILE_OPEN_FAILED, 194); },
         DLMSG_ERROR, L" (Line: 194)", 1},
        {"error_from_string_table",
         [](CDownloadEngine& e) { e.ReportError(DLERR_MD5_MISMATCH, IDS_MD5_MISMATCH); },
         DLMSG_ERROR, L"", 6},
    };
}

INSTANTIATE_TEST_SUITE_P(Texts, ReportTexts, ::testing::ValuesIn(ReportCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Step runner

// Steps that record their call and return what the script says.
class ScriptedEngine : public CDownloadEngine {
public:
    // The base constructor runs first and leaves stepPause at the real Sleep; replacing it here
    // keeps the runner tests from waiting. stepPause is a plain function pointer without an
    // object, so the recorder finds its engine through the static current, which allows one
    // ScriptedEngine at a time.
    ScriptedEngine(HWND host, std::string script)
        : CDownloadEngine(host, 1), script_(std::move(script)) {
        stepPause = &ScriptedEngine::RecordPause;
        current = this;
    }
    ~ScriptedEngine() { current = nullptr; }

    // Script letters per step: 't' true, 'f' false after an own error report, 's' false silently.
    bool Run(int index) {
        // Recorded before the outcome is decided, so a failing step also shows up in events.
        events.push_back("step" + std::to_string(index));
        // The script needs a letter for each step that is reached; there is no range check.
        const char what = script_[static_cast<size_t>(index)];
        if (what == 'f') {
            ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
        }
        return what == 't';
    }
    // A Step takes no arguments, so each index needs a member of its own.
    bool S0() { return Run(0); }
    bool S1() { return Run(1); }
    bool S2() { return Run(2); }
    bool S3() { return Run(3); }

    static void RecordPause(DWORD ms) { current->events.push_back("pause" + std::to_string(ms)); }

    std::vector<std::string> events;
    static ScriptedEngine* current;

private:
    std::string script_;
};
ScriptedEngine* ScriptedEngine::current = nullptr;

struct RunnerCase {
    const char* name;
    std::string script;
    bool expectedResult;
    std::vector<std::string> expectedEvents;
    int expectedErrors; // DLMSG_ERROR messages the host receives
};
void PrintTo(const RunnerCase& row, std::ostream* os) {
    *os << row.name;
}

class StepRunner : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(StepRunner, RunsInOrderStopsAtFirstFalseAndPausesAfterEachSuccess) {
    const RunnerCase& c = GetParam();
    HostWindow host;
    ScriptedEngine engine(host.Handle(), c.script);
    // The casts turn pointers to derived members into the base's Step type. Calling through them
    // is valid only because the engine passed to the runner really is a ScriptedEngine.
    const CDownloadEngine::Step steps[] = {
        static_cast<CDownloadEngine::Step>(&ScriptedEngine::S0),
        static_cast<CDownloadEngine::Step>(&ScriptedEngine::S1),
        static_cast<CDownloadEngine::Step>(&ScriptedEngine::S2),
        static_cast<CDownloadEngine::Step>(&ScriptedEngine::S3),
    };
    EXPECT_EQ(engine.RunStepList(steps, 4), c.expectedResult);
    EXPECT_EQ(engine.events, c.expectedEvents);
    // A step that reported its own error must not get a second one: RunStepList compares
    // errorsReported before and after the step and adds the connection error only when it did not
    // change. Both 'f' and 's' therefore give one message.
    EXPECT_EQ(host.WithId(DLMSG_ERROR).size(), static_cast<size_t>(c.expectedErrors));
}

// In "tftt", step0 succeeds and is followed by a pause, step1 fails and ends the run without one,
// and steps 2 and 3 are never called.
INSTANTIATE_TEST_SUITE_P(
    Scripts, StepRunner,
    ::testing::Values(
        RunnerCase{
            "all_true",
            "tttt",
            true,
            {"step0", "pause100", "step1", "pause100", "step2", "pause100", "step3", "pause100"},
            0},
        RunnerCase{"second_fails", "tftt", false, {"step0", "pause100", "step1"}, 1},
        RunnerCase{"first_fails", "fttt", false, {"step0"}, 1},
        RunnerCase{"last_fails",
                   "tttf",
                   false,
                   {"step0", "pause100", "step1", "pause100", "step2", "pause100", "step3"},
                   1},
        // A step that fails without telling the host still leaves an error for the host.
        RunnerCase{
            "silent_failure_gets_an_error", "tsst", false, {"step0", "pause100", "step1"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StepLists, NormalHasSevenStepsAndDumpFourInTheirOrder) {
    int count = 0;
    const CDownloadEngine::Step* normal = CDownloadEngine::NormalSteps(&count);
    // Spelled out again rather than derived, so that reordering, adding or dropping a step in the
    // engine fails here.
    const CDownloadEngine::Step expectedNormal[] = {
        &CDownloadEngine::StepAnalyzeFiles,     &CDownloadEngine::StepSetupConnection,
        &CDownloadEngine::StepInitialize,       &CDownloadEngine::StepSetPit,
        &CDownloadEngine::StepGetPitForMapping, &CDownloadEngine::StepUpdateFirmware,
        &CDownloadEngine::StepEndSession};
    // Fatal, because the loop uses count to index expectedNormal.
    ASSERT_EQ(count, 7);
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(normal[i] == expectedNormal[i]) << "normal step " << i;
    }
    const CDownloadEngine::Step* dump = CDownloadEngine::DumpSteps(&count);
    const CDownloadEngine::Step expectedDump[] = {
        &CDownloadEngine::StepSetupConnection, &CDownloadEngine::StepInitialize,
        &CDownloadEngine::StepDump, &CDownloadEngine::StepEndSession};
    ASSERT_EQ(count, 4);
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(dump[i] == expectedDump[i]) << "dump step " << i;
    }
}

// ---------------------------------------------------------------------------------------
// Worker thread: the final "Completed.." comes whatever happened, and the exit code tells.

struct WorkerCase {
    const char* name;
    int32_t dumpMode;
};
void PrintTo(const WorkerCase& row, std::ostream* os) {
    *os << row.name;
}

class WorkerThread : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerThread, FailedRunEndsWithErrorThenFinalCompletedAndExitCodeOne) {
    // No COM port in the map: the connection step fails after its open attempts.
    kavotest::PtyDevice unusedMap(9);
    HostWindow host;
    // Must come from new: the thread function deletes the engine. Once the worker is resumed, this
    // pointer must not be used again.
    auto* engine = new CDownloadEngine(host.Handle(), 4);
    engine->options.dumpMode = GetParam().dumpMode;
    // Started suspended so that m_bAutoDelete can be cleared before the thread has any chance to
    // end. Otherwise the thread object would delete itself, and the wait and the exit code query
    // would use a freed object.
    CWinThread* worker = AfxBeginThread(&CDownloadEngine::DownloadThreadProc, engine,
                                        THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(worker, nullptr);
    worker->m_bAutoDelete = FALSE;
    worker->ResumeThread();
    ASSERT_EQ(WaitForSingleObject(worker->m_hThread, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(worker->m_hThread, &exitCode));
    // With automatic deletion off, the test owns the thread object; deleting it closes the handle,
    // so the exit code is read first.
    delete worker;
    EXPECT_EQ(exitCode, 1u);

    const auto messages = host.Messages();
    // The constructor's log line, at least one error and the final message.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front().text, L"Kavo v.3 engine (ID:4)..");
    // The worker sends this after it has deleted the engine, so nothing from the engine can follow
    // it.
    EXPECT_EQ(messages.back().id, static_cast<UINT>(DLMSG_COMPLETED));
    EXPECT_EQ(messages.back().text, L"Completed..");
    EXPECT_EQ(messages.back().lParam, 0);
    size_t errors = 0;
    size_t completed = 0;
    for (const HostMessage& m : messages) {
        // The comparison adds 1 for a match and 0 otherwise.
        errors += m.id == DLMSG_ERROR;
        completed += m.id == DLMSG_COMPLETED;
    }
    EXPECT_GE(errors, 1u);
    EXPECT_EQ(completed, 1u);
    if (GetParam().dumpMode != 0) {
        // Dump mode starts with the connection step: no package analysis.
        ASSERT_GE(messages.size(), 2u);
        // Index 0 is the constructor's line, so the connection step's text must come directly
        // behind it.
        EXPECT_EQ(messages[1].text, L"SetupConnection..");
    }
}

// Both step lists contain the connection step, so both modes must end in the same failure.
INSTANTIATE_TEST_SUITE_P(Modes, WorkerThread,
                         ::testing::Values(WorkerCase{"normal", 0}, WorkerCase{"dump", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
