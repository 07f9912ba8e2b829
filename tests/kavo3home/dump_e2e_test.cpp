// Dump mode end to end: the library's engine runs its dump step list against download-sim
// (the exports cannot select dump mode, so the engine is driven in-process here), and the test
// checks the exact messages, the file written and what the device was asked.
#include "host_run.h"
#include "sim_client.h"

#include "engine/download_engine.h"
#include "kavo3home_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace kvtest {
namespace {

const std::string kSim = DOWNLOAD_SIM_PATH;

// Every message the host window received, in arrival order. RecordMessage appends under the lock.
// The tests read the list without it, but only after RunDumpEngine has joined the engine's thread.
std::vector<std::string> g_lines;
std::mutex g_linesLock;

// A null pointer gives an empty string, and a character outside ASCII becomes '?', so the result
// can be compared as plain text.
std::string Narrow(const wchar_t* text) {
    std::string s;
    for (; text && *text; ++text)
        s += *text < 0x80 ? char(*text) : '?';
    return s;
}

// The text arrives as a pointer in wParam and is copied into the line before the handler returns,
// so the sender may then release its buffer.
LRESULT RecordMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(g_linesLock);
    g_lines.push_back(Msg(message, lParam, Narrow(reinterpret_cast<const wchar_t*>(wParam))));
    return 0;
}

// The period of 251 does not divide the 500-byte steps the expected percentages imply: byte 500
// has the value 249, not 0, so a repeated or swapped part changes the file.
std::vector<uint8_t> DumpPattern(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t(i % 251);
    return v;
}

// Runs the dump step list of one engine on a worker while this thread serves the host window.
bool RunDumpEngine(int com, const std::string& dumpPath) {
    HWND window = KavoWnd_Create(&RecordMessage, nullptr);
    if (!window)
        return false;
    // The worker deletes the engine, so this pointer must not be used here once the thread has
    // started.
    auto* engine = new CDownloadEngine(window, com);
    engine->options.dumpMode = 1;
    // Both values come back in the expected request: 0x1234 as 4660 and -7 as the unsigned 32-bit
    // number 4294967289.
    engine->options.dumpParam1 = 0x1234;
    engine->options.dumpParam2 = -7;
    engine->options.extraEndRequest = 1;
    std::wstring wide(dumpPath.begin(), dumpPath.end());
    wcsncpy(engine->options.dumpPath, wide.c_str(), 259);
    bool ok = false;
    std::thread worker([&] {
        ok = engine->RunSteps();
        // The engine goes while the window is still being served; only then does the quit end the
        // loop below. The join then makes it safe to read ok and destroy the window.
        delete engine;
        KavoWnd_Quit(window);
    });
    KavoWnd_RunLoop(window);
    worker.join();
    KavoWnd_Destroy(window);
    return ok;
}

class DumpEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KAVO3HOME_SERIALCOMM", e2e.MapDir().c_str(), 1);
        // Shortens the end-of-session pauses; read once, before the first engine exists.
        ::setenv("KAVO3HOME_TIME_SCALE", "100", 1);
        std::lock_guard<std::mutex> lock(g_linesLock);
        g_lines.clear();
    }
    EndToEnd e2e;
};

TEST_F(DumpEndToEnd, PartsFilesAndPercentages) {
    struct Row {
        size_t size;
        std::vector<long long> percents;
    };
    // The percentages are rounded down after each 500 bytes: for 1001 bytes, 50000/1001 gives 49,
    // 100000/1001 gives 99, and the last byte brings 100.
    const Row rows[] = {{499, {100}}, {1000, {50, 100}}, {1001, {49, 99, 100}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        {
            std::lock_guard<std::mutex> lock(g_linesLock);
            g_lines.clear();
        }
        // All three simulators share one map, so each size gets its own port: COM42, COM46 and
        // COM40.
        SimInstance& sim =
            e2e.StartSim({"--dump-size", std::to_string(row.size)}, 0, 40 + int(row.size % 7));
        std::string path = e2e.Dir() / ("dump" + std::to_string(row.size) + ".bin");
        WriteText(path, "stale data from an earlier dump that must go");
        EXPECT_TRUE(RunDumpEngine(sim.com, path));
        std::vector<std::string> expected = {
            Msg(4028, 0, "Kavo v.3 engine (ID:" + std::to_string(sim.com) + ").."),
            Msg(4028, 0, "SetupConnection.."), Msg(4028, 0, "Initialzation.."),
            Msg(4028, 0, "Dump start..")};
        for (long long p : row.percents)
            expected.push_back(Msg(4026, p, path));
        expected.insert(expected.end(), {Msg(4029, 102, ""), Msg(4025, 0, "Completed..")});
        EXPECT_EQ(g_lines, expected);
        EXPECT_EQ(ReadBytes(path), DumpPattern(row.size));
        EXPECT_EQ(e2e.FinishSim(sim), 0);
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
        std::vector<std::string> requests = {"request 100 0", "request 102 1 4660 4294967289"};
        // One request per part, numbered from 0, so 1001 bytes need parts 0, 1 and 2.
        for (size_t i = 0; i < row.percents.size(); ++i)
            requests.push_back("request 102 2 " + std::to_string(i));
        requests.insert(requests.end(), {"request 102 3", "request 103 0", "request 103 1"});
        EXPECT_EQ(sim.Requests(), requests);
    }
}

TEST_F(DumpEndToEnd, RefusedDumpLeavesAnEmptyFile) {
    SimInstance& sim = e2e.StartSim({"--dump-size", "1000", "--refuse", "102.1"}, 0, 12);
    std::string path = e2e.Dir() / "dump.bin";
    WriteText(path, "stale");
    EXPECT_FALSE(RunDumpEngine(sim.com, path));
    ASSERT_GE(g_lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(g_lines.begin(), g_lines.begin() + 5),
              (std::vector<std::string>{
                  Msg(4028, 0, "Kavo v.3 engine (ID:12).."), Msg(4028, 0, "SetupConnection.."),
                  Msg(4028, 0, "Initialzation.."), Msg(4028, 0, "Dump start.."),
                  Msg(4027, 0, "Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)")}));
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(e2e.FinishSim(sim), 0);
    // A refused dump must not go on to the end-of-session requests; rfind from position 0 tests
    // only the start of each line.
    for (const auto& r : sim.Requests())
        EXPECT_EQ(r.rfind("request 103", 0), std::string::npos) << r;
}

} // namespace
} // namespace kvtest
