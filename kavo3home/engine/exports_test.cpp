// Unit tests of the eight exports and the process-wide state they keep.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "engine/download_engine.h"
#include "engine/engine_test_support.h"
#include "engine/kavo3home_imp.h"
#include "kavo3home.h"

using kavotest::HostMessage;
using kavotest::HostWindow;

namespace {

// Every test starts from the state of a freshly loaded library.
class Exports : public ::testing::Test {
protected:
    // The options are cleared directly because Kavo_Init would leave extraEndRequest at 1, which
    // is not the state after loading. The live count stops a test from starting while an object
    // from an earlier one still exists.
    void SetUp() override {
        Kavo_Destroy();
        std::memset(KavoTestOnlyOptions(), 0, sizeof(DownloadOptions));
        ASSERT_EQ(CKavo3HomeImp::LiveCount(), 0);
    }
    void TearDown() override { Kavo_Destroy(); }
    static DownloadOptions& Options() { return *KavoTestOnlyOptions(); }
};

// The second create finds the pointer set and returns true without allocating; the second destroy
// deletes a null pointer, which does nothing.
TEST_F(Exports, CreateTwiceKeepsOneObjectAndDestroyTwiceIsHarmless) {
    EXPECT_TRUE(Kavo_Create());
    IKavo3Home* first = KavoTestOnlyInterface();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Kavo_Create());
    EXPECT_EQ(KavoTestOnlyInterface(), first);
    EXPECT_EQ(CKavo3HomeImp::LiveCount(), 1);
    // The downcast holds because Kavo_Create makes no other type. Before PreparePort has run, the
    // window is null and the port is -1.
    auto* imp = static_cast<CKavo3HomeImp*>(first);
    EXPECT_EQ(imp->hostWnd, nullptr);
    EXPECT_EQ(imp->comPort, -1);
    EXPECT_TRUE(Kavo_Destroy());
    EXPECT_EQ(CKavo3HomeImp::LiveCount(), 0);
    EXPECT_EQ(KavoTestOnlyInterface(), nullptr);
    EXPECT_TRUE(Kavo_Destroy());
    EXPECT_EQ(CKavo3HomeImp::LiveCount(), 0);
}

TEST_F(Exports, StartAndEndNeedTheObject) {
    struct Row {
        const char* when;
        bool create;
        bool destroyAfter;
        bool expectedEnd;
    } rows[] = {
        {"never created", false, false, false},
        {"created", true, false, true},
        {"destroyed again", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        if (row.create) {
            Kavo_Create();
        }
        if (row.destroyAfter) {
            Kavo_Destroy();
        }
        EXPECT_EQ(Kavo_EndDownload(), row.expectedEnd);
        // Start is tried only where no object exists; in the "created" row it would launch a real
        // download.
        if (!row.expectedEnd) {
            EXPECT_FALSE(Kavo_StartDownload(nullptr, 0));
        }
        // Each row must begin without an object, or the next one would inherit it.
        Kavo_Destroy();
    }
}

TEST_F(Exports, InitClearsEverythingAndSetsExtraEndRequest) {
    // Besides the paths, this dirties dumpMode and customDelaySeconds, which no export sets, so
    // only a clear of the whole block can pass.
    Options().dumpMode = 5;
    Options().customDelaySeconds = 9;
    Options().pathSet[2] = 1;
    Options().paths[2][0] = L'x';
    Options().pitPath[0] = L'y';
    EXPECT_TRUE(Kavo_Init());
    DownloadOptions expected;
    // memset rather than an initialiser, so that padding bytes are zero as well; the memcmp below
    // compares the full block, and Kavo_Init clears its own the same way.
    std::memset(&expected, 0, sizeof(expected));
    expected.extraEndRequest = 1;
    EXPECT_EQ(std::memcmp(&Options(), &expected, sizeof(expected)), 0);
}

TEST_F(Exports, WithoutInitTheLoadedBlockStaysZero) {
    EXPECT_TRUE(Kavo_Create());
    // Creating the object does not touch the options; only Kavo_Init turns the extra end request
    // on.
    EXPECT_EQ(Options().extraEndRequest, 0);
}

TEST_F(Exports, SetOptionStoresTheThreeValuesOnly) {
    Kavo_Init();
    EXPECT_TRUE(Kavo_SetOption(1, -7, 0x12345678));
    EXPECT_EQ(Options().repartition, 1);
    EXPECT_EQ(Options().transferParamA, -7);
    EXPECT_EQ(Options().transferParamB, 0x12345678);
    // Still the 1 from Kavo_Init, so the setter did not reset the rest of the block.
    EXPECT_EQ(Options().extraEndRequest, 1);
}

TEST_F(Exports, SetBinaryPathChangesOnlyTheNonNullSlots) {
    Kavo_Init();
    EXPECT_TRUE(Kavo_SetBinaryPath(L"a.tar", nullptr, L"c.bin", nullptr));
    // The null arguments for slots 0 and 2 must keep the paths from the first call. Slot 3 is null
    // in both calls, so its flag stays 0 and its path empty.
    EXPECT_TRUE(Kavo_SetBinaryPath(nullptr, L"b.tar.md5", nullptr, nullptr));
    const struct {
        int slot;
        int32_t set;
        const wchar_t* path;
    } expected[] = {{0, 1, L"a.tar"}, {1, 1, L"b.tar.md5"}, {2, 1, L"c.bin"}, {3, 0, L""}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.slot);
        EXPECT_EQ(Options().pathSet[e.slot], e.set);
        EXPECT_STREQ(Options().paths[e.slot], e.path);
    }
}

TEST_F(Exports, PitPathNullKeepsTheOldOne) {
    // A null path returns true without writing, so a caller cannot tell from the result that
    // nothing was stored.
    EXPECT_TRUE(Kavo_SetPitPath(L"first.pit"));
    EXPECT_TRUE(Kavo_SetPitPath(nullptr));
    EXPECT_STREQ(Options().pitPath, L"first.pit");
}

// The field has 260 units including the terminator. 259 characters fill indexes 0 to 258 and leave
// 259 for the zero; with 260 characters there is no room for it.
TEST_F(Exports, PathsOf260UnitsOrMoreAreRefusedAndLeaveNothingOld) {
    const std::wstring fits(259, L'p');
    const std::wstring tooLong(260, L'q');
    struct Row {
        const wchar_t* path;
        bool accepted;
        std::wstring stored;
    } rows[] = {{fits.c_str(), true, fits}, {tooLong.c_str(), false, L""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.accepted);
        Kavo_Init();
        Kavo_SetBinaryPath(L"old.tar", L"old.tar", nullptr, nullptr);
        Kavo_SetPitPath(L"old.pit");
        EXPECT_EQ(Kavo_SetBinaryPath(nullptr, row.path, nullptr, nullptr), row.accepted);
        // The slot's flag is set before the copy is tried, so a refused path leaves the slot
        // marked as set with an empty path.
        EXPECT_EQ(Options().pathSet[1], 1);
        EXPECT_EQ(std::wstring(Options().paths[1]), row.stored);
        EXPECT_STREQ(Options().paths[0], L"old.tar");
        EXPECT_EQ(Kavo_SetPitPath(row.path), row.accepted);
        EXPECT_EQ(std::wstring(Options().pitPath), row.stored);
        EXPECT_EQ(Options().pitPath[KAVO_PATH_UNITS - 1], L'\0');
    }
}

// The host window that PreparePort keeps, and the window that gets "COM PORT": the framework's
// main window of the calling thread, looked up again, not the window that was kept.
TEST_F(Exports, PreparePortKeepsTheGivenOrMainWindowAndReportsToTheMainWindow) {
    // Number 11 in the checks below comes from this device through its map entry, not from the 77
    // passed to PreparePort.
    kavotest::PtyDevice device(11);
    device.ListInMap(4);
    HostWindow given;
    HostWindow main;
    CWnd mainWnd(main.Handle());
    // The last two columns count the messages each window gains in the row. Without a main window
    // the given one gets the report; with both, hostWnd is the given window but the report goes to
    // the main one. With neither, nothing is sent and PreparePort still succeeds.
    struct Row {
        const char* name;
        bool passWindow;
        bool haveMainWindow;
        HWND expectedHostWnd;
        size_t comPortAtGiven;
        size_t comPortAtMain;
    } rows[] = {
        {"given window, no main window", true, false, given.Handle(), 1, 0},
        {"null window, no main window", false, false, nullptr, 0, 0},
        {"null window, main window", false, true, main.Handle(), 0, 1},
        {"given window and main window", true, true, given.Handle(), 0, 1},
    };
    CWinApp* app = AfxGetApp();
    ASSERT_NE(app, nullptr);
    CWnd* const savedMainWnd = app->m_pMainWnd;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both windows serve all rows and keep their old messages, so only the growth during a row
        // is compared.
        const size_t givenBefore = given.Messages().size();
        const size_t mainBefore = main.Messages().size();
        app->m_pMainWnd = row.haveMainWindow ? &mainWnd : nullptr;
        CKavo3HomeImp imp;
        EXPECT_TRUE(imp.PreparePort(row.passWindow ? given.Handle() : nullptr, 77));
        // Restored before the first check, because a failing ASSERT leaves the test at once and
        // would otherwise leave the application pointing at the local mainWnd.
        app->m_pMainWnd = savedMainWnd;
        EXPECT_EQ(imp.hostWnd, row.expectedHostWnd);
        EXPECT_EQ(imp.comPort, 11);
        // Read without a wait, so the test relies on the message being recorded by the time
        // PreparePort returns.
        const auto atGiven = given.Messages();
        const auto atMain = main.Messages();
        ASSERT_EQ(atGiven.size() - givenBefore, row.comPortAtGiven);
        ASSERT_EQ(atMain.size() - mainBefore, row.comPortAtMain);
        // In the row with no window at all the sum is 0 and there is no message to look at.
        if (row.comPortAtGiven + row.comPortAtMain == 1) {
            const HostMessage& comPort = row.comPortAtGiven == 1 ? atGiven.back() : atMain.back();
            EXPECT_EQ(comPort.id, static_cast<UINT>(DLMSG_LOG));
            EXPECT_EQ(comPort.text, L"COM PORT");
            EXPECT_EQ(comPort.lParam, 11);
        }
    }
}

// Finished when the worker's final message arrived: one "Completed.." after the last error.
bool WorkerFinished(const std::vector<HostMessage>& messages) {
    // The empty test comes first because back() needs an element. Only the last message counts, so
    // this also holds at the first of two completion messages; the full run below counts them
    // instead.
    return !messages.empty() && messages.back().id == DLMSG_COMPLETED;
}

TEST_F(Exports, StartDownloadWithoutAPortMapStillStartsAndFailsInTheConnectionStep) {
    // Used only for its map directory. Its constructor sets the same variable, so it must come
    // before the setenv below.
    kavotest::PtyDevice device(6);
    // Point the port search at a map that does not exist: "COM PORT" carries -1.
    setenv("KAVO3HOME_SERIALCOMM", (device.MapDirectory() + "/missing").c_str(), 1);
    HostWindow host;
    Kavo_Create();
    Kavo_Init();
    ASSERT_TRUE(Kavo_StartDownload(host.Handle(), 1234));
    // Options changed after the start do not reach the running download.
    Kavo_SetOption(1, 2, 3);
    ASSERT_TRUE(host.WaitFor(WorkerFinished, 60000));
    EXPECT_TRUE(Kavo_EndDownload());
    const auto messages = host.Messages();
    // Room for the port report, the engine line, an error and the completion, so the indexes used
    // below exist.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0].id, static_cast<UINT>(DLMSG_LOG));
    // First because Kavo_StartDownload calls PreparePort before it starts the download.
    EXPECT_EQ(messages[0].text, L"COM PORT");
    EXPECT_EQ(messages[0].lParam, -1);
    EXPECT_EQ(messages[1].text, L"Kavo v.3 engine (ID:-1)..");
    auto* imp = static_cast<CKavo3HomeImp*>(KavoTestOnlyInterface());
    EXPECT_EQ(imp->hostWnd, host.Handle());
    EXPECT_EQ(imp->comPort, -1);
    // The error may come at any place between the engine line and the end, so the whole list is
    // searched.
    bool sawError = false;
    for (const HostMessage& m : messages) {
        sawError = sawError || m.id == DLMSG_ERROR;
    }
    EXPECT_TRUE(sawError);
    EXPECT_EQ(messages.back().text, L"Completed..");
}

TEST_F(Exports, StartDownloadFindsTheListedPortAndDestroyDoesNotStopTheWorker) {
    kavotest::PtyDevice device(6);
    {
        // \Device\kvcdmdm2 lists COM31, which is not connected: the open fails later.
        const std::string entry = device.MapDirectory() + "/\\Device\\kvcdmdm2";
        // Written by hand because ListInMap(2) would name the device's own port, COM6. The map has
        // no link for COM31, so the search finds the number but there is nothing to open.
        FILE* f = std::fopen(entry.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("COM31\n", f);
        std::fclose(f);
    }
    HostWindow host;
    Kavo_Create();
    Kavo_Init();
    ASSERT_TRUE(Kavo_StartDownload(host.Handle(), 0));
    // The object is deleted right after the start, so the worker must reach its last message
    // without it. The wait that follows also keeps the host window alive until then.
    EXPECT_TRUE(Kavo_Destroy());
    ASSERT_TRUE(host.WaitFor(WorkerFinished, 60000));
    const auto messages = host.Messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, L"COM PORT");
    EXPECT_EQ(messages[0].lParam, 31);
    EXPECT_EQ(messages[1].text, L"Kavo v.3 engine (ID:31)..");
}

struct FullRunCase {
    const char* name;
    bool callInit;
    std::vector<std::string> expectedRequests;
};
// Rows print as their names, so test names stay the same from run to run.
void PrintTo(const FullRunCase& row, std::ostream* os) { *os << row.name; }

// Takes SetUp and TearDown from Exports, so each parameter row also starts with no object and a
// zeroed option block.
class ExportsFullRun : public Exports, public ::testing::WithParamInterface<FullRunCase> {};

TEST_P(ExportsFullRun, SuccessfulRunWithOptionsTakenAtStart) {
    const FullRunCase& c = GetParam();
    kavotest::PtyDevice device(7);
    device.ListInMap(0);
    // The device must be serving before the start, so that the handshake gets its answer.
    device.ServeAcceptingDevice();
    HostWindow host;
    Kavo_Create();
    if (c.callInit) {
        Kavo_Init();
    }
    ASSERT_TRUE(Kavo_StartDownload(host.Handle(), 0));
    // Neither stops nor waits for the running download.
    EXPECT_TRUE(Kavo_EndDownload());
    // Too late for this download: it would add a partition-table upload (101, 0) and flip the
    // number of end requests.
    Kavo_SetOption(1, 0, 0);
    // Set to the opposite of its value at the start, 1 after Kavo_Init and 0 without it. A worker
    // that read the live block could then gain or lose the final (103, 1).
    Options().extraEndRequest = c.callInit ? 0 : 1;
    // A successful run sends two completion messages, so waiting for the first would compare the
    // list too early.
    ASSERT_TRUE(host.WaitFor(
        [](const std::vector<HostMessage>& m) {
            size_t completed = 0;
            for (const HostMessage& x : m) {
                completed += x.id == DLMSG_COMPLETED;
            }
            return completed == 2;
        },
        60000));
    // The script ends when the PC side closes the port, or when its 30-second read runs out. Only
    // after the join is the request list final.
    device.Join();
    EXPECT_EQ(device.Requests(), c.expectedRequests);

    // The full sequence is compared, so an extra, absent or reordered message fails the test. The
    // lParam is not part of the pairs and is checked only for the first message, where it is the
    // port number.
    const std::vector<std::pair<UINT, std::wstring>> expected = {
        {DLMSG_LOG, L"COM PORT"},
        {DLMSG_LOG, L"Kavo v.3 engine (ID:7).."},
        {DLMSG_LOG, L"File analysis.."},
        {DLMSG_LOG, L"SetupConnection.."},
        {DLMSG_LOG, L"Initialzation.."},
        {DLMSG_LOG, L"Get PIT for mapping.."},
        {DLMSG_START, L"Firmware update start.."},
        {DLMSG_END_NOTICE, L""},
        {DLMSG_COMPLETED, L"Completed.."},
        {DLMSG_COMPLETED, L"Completed.."},
    };
    std::vector<std::pair<UINT, std::wstring>> got;
    for (const HostMessage& m : host.Messages()) {
        got.emplace_back(m.id, m.text);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(host.Messages().front().lParam, 7);
}

// The two rows differ only in the final (103, 1), which needs the extraEndRequest of 1 that
// Kavo_Init sets. (101, 0) appears in neither, since repartition was 0 at the start. The row name
// becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, ExportsFullRun,
    ::testing::Values(FullRunCase{"initialised",
                                  true,
                                  {"100,0", "100,2", "101,1", "101,2", "101,3", "103,0", "103,1"}},
                      FullRunCase{"never_initialised",
                                  false,
                                  {"100,0", "100,2", "101,1", "101,2", "101,3", "103,0"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
