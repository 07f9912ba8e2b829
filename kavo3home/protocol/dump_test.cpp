// Tests of the dump step against a pty device.
#include "engine/download_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/package_fixtures.h"

namespace {

using kavotest::HostWindow;
using kavotest::PtyDevice;

// How the device answers the parts: part `shortPart` gets only `shortBytes` bytes (-1: every part
// whole).
struct DeviceDump {
    uint32_t echo = 102;
    int32_t size = 0;
    int shortPart = -1;
    size_t shortBytes = 0;
};

struct Seen {
    std::vector<int32_t> begin; // (102, 1) words 2 and 3
    std::vector<int32_t> parts;
    bool ended = false;
};

// Plays the device on its own thread: it answers the opening request, then serves parts until the
// closing request (102, 3). The tests read `seen` only after Join, when this thread no longer
// writes to it.
void ServeDump(PtyDevice& d, const DeviceDump& how, const std::string& data, Seen* seen) {
    std::vector<int32_t> w;
    bool pad = false;
    if (!d.ReadRequest(w, 4, pad) || w[0] != 102 || w[1] != 1)
        return;
    seen->begin = {w[2], w[3]};
    d.Respond(how.echo, how.size);
    // StepDump gives up after such an answer, so no part request would follow.
    if (how.echo != 102 || how.size < 0)
        return;
    for (;;) {
        if (!d.ReadRequest(w, 3, pad, 1500))
            return;
        if (w[1] == 3) {
            seen->ended = true;
            d.Respond(102, 0);
            return;
        }
        // A part request gets no response packet, only the raw bytes, because StepDump sends it
        // without expecting a response.
        seen->parts.push_back(w[2]);
        const size_t at = size_t(w[2]) * 500;
        // The last part carries just the rest: with 1001 bytes, part 2 starts at 1000 and n is 1.
        size_t n = std::min<size_t>(500, data.size() - at);
        if (int(w[2]) == how.shortPart)
            n = how.shortBytes;
        if (n > 0)
            d.Write(data.data() + at, n);
    }
}

class Dump : public ::testing::Test {
protected:
    // Builds a new host, device and engine for each call, so messages of one table row do not leak
    // into the next. The directory stays, so a dump.bin from before the call is still there when
    // the step opens it.
    void Run(const DeviceDump& how, const std::string& data, bool expectOk) {
        host = std::make_unique<HostWindow>();
        device = std::make_unique<PtyDevice>(7);
        engine = std::make_unique<CDownloadEngine>(host->Handle(), device->ComNumber());
        // A failed ASSERT leaves only Run; the calling test goes on with its own checks.
        ASSERT_TRUE(engine->serial.Open(device->ComNumber()));
        // A part that never comes must not hang the step.
        engine->serial.SetFirstByteWaitLimit(1000);
        engine->options.dumpMode = 1;
        engine->options.dumpParam1 = 0x1234;
        engine->options.dumpParam2 = -7;
        wcsncpy(engine->options.dumpPath, dir.WidePath("dump.bin").c_str(), KAVO_PATH_UNITS - 1);
        seen = Seen{};
        device->Start([&, how, data](PtyDevice& d) { ServeDump(d, how, data, &seen); });
        EXPECT_EQ(engine->StepDump(), expectOk);
        device->Join();
    }
    // The engine goes first because it was built on the port of the device and the window of the
    // host.
    void TearDown() override {
        engine.reset();
        device.reset();
        host.reset();
    }
    std::vector<kavotest::HostMessage> Messages(UINT id) const {
        return packagetest::WithId(host->Messages(), id);
    }
    packagetest::TempDir dir;
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<PtyDevice> device;
    std::unique_ptr<CDownloadEngine> engine;
    Seen seen;
};

// The percentages are truncated, not rounded: 500 of 1001 bytes is 49.95 and gives 49, 1000 of
// 1001 gives 99, and only the last byte brings 100.
TEST_F(Dump, WholeDumpsGiveExactFilesAndPercentages) {
    struct Case {
        int32_t size;
        std::vector<int32_t> parts;
        std::vector<LPARAM> percents;
    };
    const Case cases[] = {
        {499, {0}, {100}},
        {1000, {0, 1}, {50, 100}},
        {1001, {0, 1, 2}, {49, 99, 100}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        // The old content is longer than the empty dump of the last row, so that row shows that
        // creating the file also truncates it.
        dir.Write("dump.bin", "stale content of an earlier dump");
        const std::string data = packagetest::Pattern(size_t(c.size), uint32_t(c.size));
        Run({102, c.size, -1, 0}, data, true);
        EXPECT_EQ(dir.Read("dump.bin"), data) << c.size;
        EXPECT_EQ(seen.begin, (std::vector<int32_t>{0x1234, -7}));
        EXPECT_EQ(seen.parts, c.parts) << c.size;
        EXPECT_TRUE(seen.ended) << c.size;
        std::vector<LPARAM> percents;
        for (const auto& m : Messages(DLMSG_PROGRESS)) {
            percents.push_back(m.lParam);
            EXPECT_EQ(m.text, dir.WidePath("dump.bin"));
        }
        EXPECT_EQ(percents, c.percents) << c.size;
        EXPECT_TRUE(Messages(DLMSG_ERROR).empty()) << c.size;
        EXPECT_TRUE(packagetest::HasMessage(host->Messages(), DLMSG_LOG, L"Dump start.."));
    }
}

// The dump has three parts of 500 bytes. With 300 bytes of the second part the file holds 500 +
// 300 = 800 bytes, and the only progress is 500 * 100 / 1500 = 33, since a short part returns
// before its progress report.
TEST_F(Dump, ShortOrMissingPartStopsWithoutStaleBytes) {
    struct Case {
        const char* what;
        int shortPart;
        size_t shortBytes;
        size_t fileBytes;
        std::vector<LPARAM> percents;
    };
    const Case cases[] = {
        {"second part short", 1, 300, 800, {33}},
        {"second part missing", 1, 0, 500, {33}},
        {"first part missing", 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        const std::string data = packagetest::Pattern(1500, 5);
        Run({102, 1500, c.shortPart, c.shortBytes}, data, false);
        // What arrived stays in the file; nothing else is written in place of the lost bytes.
        EXPECT_EQ(dir.Read("dump.bin"), data.substr(0, c.fileBytes)) << c.what;
        std::vector<LPARAM> percents;
        for (const auto& m : Messages(DLMSG_PROGRESS))
            percents.push_back(m.lParam);
        EXPECT_EQ(percents, c.percents) << c.what;
        const auto errors = Messages(DLMSG_ERROR);
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].lParam, 2) << c.what;
        // The closing request is not sent after a lost part.
        EXPECT_FALSE(seen.ended) << c.what;
    }
}

TEST_F(Dump, RefusedDumpLeavesAnEmptyFileAndAnError) {
    struct Case {
        uint32_t echo;
        int32_t size;
        std::vector<std::pair<LPARAM, std::wstring>> errors;
    };
    // With the right echo SendRequest reports nothing, so the one error comes from StepDump. A
    // refused echo adds the "Rqt ID" message before it, and the size of 100 beside it is never
    // looked at.
    const Case cases[] = {
        {102, RESULT_FAILED, {{0, L""}}},
        {102, -3, {{0, L""}}},
        {0xFFFFFFFFu, 100, {{0, L"Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)"}, {0, L""}}},
    };
    for (const auto& c : cases) {
        // The file is created before the first request goes out, so even a refused dump loses the
        // old content.
        dir.Write("dump.bin", "old");
        Run({c.echo, c.size, -1, 0}, "", false);
        EXPECT_EQ(dir.Read("dump.bin"), "") << c.size;
        EXPECT_TRUE(packagetest::HasMessage(host->Messages(), DLMSG_LOG, L"Dump start.."));
        const auto errors = Messages(DLMSG_ERROR);
        ASSERT_EQ(errors.size(), c.errors.size()) << c.size;
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].lParam, c.errors[i].first);
            EXPECT_EQ(errors[i].text, c.errors[i].second);
        }
        EXPECT_TRUE(seen.parts.empty());
    }
}

// Needs no device: the open fails before anything is sent, so the port is never used. The line in
// the text is the constant kLineDumpCreate, which stays the same when the code moves.
TEST_F(Dump, UncreatableFileIsCodeOne) {
    host = std::make_unique<HostWindow>();
    engine = std::make_unique<CDownloadEngine>(host->Handle(), 7);
    wcsncpy(engine->options.dumpPath, dir.WidePath("no-such-dir/dump.bin").c_str(),
            KAVO_PATH_UNITS - 1);
    EXPECT_FALSE(engine->StepDump());
    const auto errors = Messages(DLMSG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lParam, 1);
    EXPECT_EQ(errors[0].text, L" (Line: 1583)");
}

} // namespace
