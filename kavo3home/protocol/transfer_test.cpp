// Tests of the firmware update step against a pty device, in normal and one-click mode.
#include "engine/download_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "engine/package_fixtures.h"

namespace {

using kavotest::HostWindow;
using kavotest::PtyDevice;

// What the device saw of one transfer group.
struct SeenGroup {
    int32_t announced = 0;         // (102, 2) parameter
    std::vector<int32_t> endWords; // (102, 3) parameters (8 words)
    std::string data;              // the file bytes of the group (padding removed)
};

// Device side: serves `groups` transfer groups, answering every request with refuseAt (0-based
// request number, -1 for none) refused by echo 0xFFFFFFFF.
void ServeGroups(PtyDevice& d, int groups, std::vector<SeenGroup>* seen, int refuseAt = -1,
                 int chunkTimeoutMs = 10000) {
    std::vector<int32_t> w;
    bool pad = false;
    int request = 0;
    // Counts and answers one request. The count goes up even when the request is refused, and
    // chunk acknowledgements do not pass through here, so a group uses three numbers: refuseAt 0
    // is its begin, 1 its announcement, 2 its end.
    auto answer = [&](uint32_t echo) {
        const bool refuse = request++ == refuseAt;
        d.Respond(refuse ? 0xFFFFFFFFu : echo, 0);
        return !refuse;
    };
    for (int g = 0; g < groups; ++g) {
        SeenGroup group;
        // The order of the tests matters: answer runs only when the request was read and matched,
        // so an unexpected request gets no response and the script just ends. A refusal ends it as
        // well.
        if (!d.ReadRequest(w, 2, pad) || w[0] != 102 || w[1] != 0 || !answer(102))
            return;
        if (!d.ReadRequest(w, 3, pad) || w[1] != 2 || !answer(102))
            return;
        group.announced = w[2];
        std::string chunk(CHUNK_SIZE, '\0');
        // The announced size is a whole number of chunks, so 131072 means one even when a single
        // file byte is left. The padding has to be read here, or it would be taken for the next
        // request.
        for (int32_t c = 0; c < group.announced / int32_t(CHUNK_SIZE); ++c) {
            if (!d.ReadExact(&chunk[0], CHUNK_SIZE, chunkTimeoutMs))
                return;
            d.Respond(0, 0);
            group.data += chunk;
        }
        if (!d.ReadRequest(w, 10, pad) || w[1] != 3 || !answer(102))
            return;
        group.endWords.assign(w.begin() + 2, w.begin() + 10);
        // Word 1 of the end request is the real byte count of this group; cutting to it turns
        // 393216 received bytes into 300000.
        group.data.resize(size_t(group.endWords[1]));
        // Reached only after the end request was accepted, so a group that is refused or breaks
        // off leaves no entry. The list fills while the engine's step runs; tests read it after
        // Join.
        seen->push_back(std::move(group));
    }
}

// Fixture for the normal mode: an engine with its port open on the pty device, and a scratch
// directory for packages. Tests put records straight into the engine's file lists with AddFile,
// add partition data with Map where the slot needs it, then start ServeGroups and run the step
// against it.
class UpdateFirmware : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<CDownloadEngine>(host.Handle(), device.ComNumber());
        ASSERT_TRUE(engine->serial.Open(device.ComNumber()));
        // Lets a read give up when the device stays silent; with a limit of 0 the channel would
        // wait without end and hang the test.
        engine->serial.SetFirstByteWaitLimit(5000);
        engine->options.transferParamA = 0x41;
        engine->options.transferParamB = 0x42;
    }
    void TearDown() override {
        device.Join();
        engine.reset();
    }
    // A package file holding data at offset 512, and its record in slot `slot`.
    PitEntry& AddFile(int slot, const std::string& package, const std::string& name,
                      const std::string& data) {
        // Each call writes the package anew, so a second record in the same package needs the file
        // rewritten and its offset set by the test. The H and T bytes around the data make a read
        // at the wrong offset or past the end visible in what the device receives.
        dir.Write(package, std::string(512, 'H') + data + std::string(100, 'T'));
        engine->options.pathSet[slot] = 1;
        wcsncpy(engine->options.paths[slot], dir.WidePath(package).c_str(), KAVO_PATH_UNITS - 1);
        auto r = NewFileRecord();
        std::strncpy(r->fileName, name.c_str(), sizeof r->fileName - 1);
        r->dataOffset = 512;
        r->dataSize = uint32_t(data.size());
        engine->totalBytes += r->dataSize;
        engine->fileLists[slot].push_back(std::move(r));
        return *engine->fileLists[slot].back();
    }
    // Gives the record what it would otherwise get from the partition table. The type and id come
    // back as words 3 and 4 of the group's end request, where the tests check them.
    static void Map(PitEntry& r, int32_t type, int32_t id, const char* partition, int32_t page = 0,
                    int32_t attributes = 0) {
        r.deviceType = type;
        r.identifier = id;
        r.pageSize = page;
        r.attributes = attributes;
        std::strncpy(r.partitionName, partition, sizeof r.partitionName - 1);
    }
    // Gives the errors since the host window was created, not those of the last step, so a test
    // with several steps has to compare counts.
    std::vector<kavotest::HostMessage> Errors() const {
        return packagetest::WithId(host.Messages(), DLMSG_ERROR);
    }
    packagetest::TempDir dir;
    HostWindow host;
    PtyDevice device{7};
    std::unique_ptr<CDownloadEngine> engine;
};

TEST_F(UpdateFirmware, MemberLargerThanOneGroupTakesTwo) {
    // 240 chunks of 131072 bytes make 31457280, the most one group carries; one byte more is the
    // smallest size that needs a second group.
    const std::string data = packagetest::Pattern(31457281, 21);
    Map(AddFile(0, "pda.tar", "factoryfs.img", data), 1, 20, "FACTORYFS");
    std::vector<SeenGroup> seen;
    device.Start([&](PtyDevice& d) { ServeGroups(d, 2, &seen); });
    ASSERT_TRUE(engine->StepUpdateFirmware());
    device.Join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].announced, 31457280);
    EXPECT_EQ(seen[0].endWords, (std::vector<int32_t>{0, 31457280, 0, 1, 20, 0, 0x41, 0x42}));
    EXPECT_EQ(seen[1].announced, 131072);
    // The size word counts this group alone, 1 byte and not the running total, and word 5 goes
    // from 0 to 1 in the last group.
    EXPECT_EQ(seen[1].endWords, (std::vector<int32_t>{0, 1, 0, 1, 20, 1, 0x41, 0x42}));
    EXPECT_TRUE(seen[0].data + seen[1].data == data);
    const auto all = host.Messages();
    const auto start = packagetest::WithId(all, DLMSG_START);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].text, L"Firmware update start..");
    EXPECT_EQ(start[0].lParam, 31457281);
    EXPECT_TRUE(packagetest::HasMessage(all, DLMSG_LOG, L"factoryfs.img"));
    const auto progress = packagetest::WithId(all, DLMSG_PROGRESS);
    ASSERT_EQ(progress.size(), 241u); // 240 chunks of the first group, 1 of the second
    // Progress counts file bytes without padding: 241 full chunks would make 31588352.
    EXPECT_EQ(progress.back().lParam, 31457281);
    EXPECT_EQ(progress.back().text, L"FACTORYFS");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(UpdateFirmware, SlotKindsAndTheModemImage) {
    const std::string boot = packagetest::Pattern(1000, 1), modem = packagetest::Pattern(300000, 2),
                      amss = packagetest::Pattern(131073, 3);
    Map(AddFile(0, "pda.tar", "boot.img", boot), 0, 7, "BOOT", 2048, 1);
    // Upper-case modem name, never mapped: it needs no partition data.
    AddFile(0, "pda.tar", "MODEM_QSC6085.BIN", modem);
    // Both records share pda.tar: rewrite it with both at their offsets.
    dir.Write("pda.tar", std::string(512, 'H') + boot + std::string(24, 'p') + modem);
    // 1536, behind the header, the boot image and the 24 fill bytes. AddFile had left it at 512,
    // where the boot image now lies.
    engine->fileLists[0][1]->dataOffset = 512 + 1000 + 24;
    AddFile(1, "amss.bin", "amss.bin", amss);
    std::vector<SeenGroup> seen;
    device.Start([&](PtyDevice& d) { ServeGroups(d, 3, &seen); });
    ASSERT_TRUE(engine->StepUpdateFirmware());
    device.Join();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].endWords, (std::vector<int32_t>{0, 1000, 0, 0, 7, 1, 0x41, 0x42}));
    EXPECT_EQ(seen[0].data, boot);
    EXPECT_EQ(seen[1].announced, 393216);
    // The modem image uses another layout than a mapped file: the transfer parameters stand at
    // words 2 and 3, and word 4 is -1. The last three words are not compared.
    EXPECT_EQ(std::vector<int32_t>(seen[1].endWords.begin(), seen[1].endWords.begin() + 5),
              (std::vector<int32_t>{0, 300000, 0x41, 0x42, -1}));
    EXPECT_EQ(seen[1].data, modem);
    EXPECT_EQ(std::vector<int32_t>(seen[2].endWords.begin(), seen[2].endWords.begin() + 5),
              (std::vector<int32_t>{1, 131073, 0x41, 0x42, 1}));
    EXPECT_EQ(seen[2].data, amss);
    std::vector<std::wstring> logs;
    for (const auto& m : packagetest::WithId(host.Messages(), DLMSG_LOG))
        logs.push_back(m.text);
    // The whole list is compared, so order counts: records go out in list order within a slot,
    // slot 0 before slot 1. The first line is logged during SetUp, not by the step;
    // NameFieldWithoutTerminatorIsCut starts counting after SetUp and expects a single log line.
    const std::vector<std::wstring> expected = {L"Kavo v.3 engine (ID:7)..",
                                                L"boot.img",
                                                L"MODEM_QSC6085.BIN",
                                                L"Copy modem binary from AP to QSC.",
                                                L"Please wait about 1 min.",
                                                L"Copy done",
                                                L"amss.bin"};
    EXPECT_EQ(logs, expected);
    EXPECT_TRUE(Errors().empty());
}

// Two modem images in one package (names that differ in case): each is sent once, with the
// first one met, in both the mapped and the direct slot; the device sees exactly the total.
TEST_F(UpdateFirmware, TwoModemImagesAreEachSentOnce) {
    for (const int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        if (slot == 1) {
            // The second round needs a new engine, because records and byte counts of the first
            // would otherwise enter its total.
            TearDown();
            SetUp();
        }
        const std::string first = packagetest::Pattern(700, 4),
                          second = packagetest::Pattern(90, 5);
        AddFile(slot, "two.tar", "modem_qsc6085.bin", first);
        AddFile(slot, "two.tar", "MODEM_QSC6085.BIN", second);
        dir.Write("two.tar", std::string(512, 'H') + first + second);
        engine->fileLists[slot][1]->dataOffset = 512 + 700;
        std::vector<SeenGroup> seen;
        // Room for the two groups sent once more each by a fault; the port's close ends the
        // device's wait.
        device.Start([&](PtyDevice& d) { ServeGroups(d, 4, &seen); });
        ASSERT_TRUE(engine->StepUpdateFirmware());
        engine->serial.Close();
        device.Join();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].data, first);
        EXPECT_EQ(seen[1].data, second);
        // 700 + 90 = 790 bytes on both sides; an image sent twice would push bytesSent past the
        // total.
        EXPECT_EQ(engine->bytesSent, engine->totalBytes);
        EXPECT_TRUE(Errors().empty());
    }
}

// A name field that fills all 32 bytes is shown cut to 31 characters, never run on into the
// next field.
TEST_F(UpdateFirmware, NameFieldWithoutTerminatorIsCut) {
    struct Case {
        int slot;
        std::wstring label; // progress label: the partition (slot 0) or the file name (slot 1)
    };
    const std::wstring cut(31, L'n');
    const Case cases[] = {{0, L"BOOT"}, {1, cut}};
    for (const auto& c : cases) {
        // Drops the record of the previous case, which would otherwise be sent again and add a log
        // line.
        for (auto& list : engine->fileLists)
            list.clear();
        for (auto& set : engine->options.pathSet)
            set = 0;
        const size_t before = host.Messages().size();
        PitEntry& r = AddFile(c.slot, "pkg.tar", "x", "data");
        if (c.slot == 0)
            Map(r, 1, 5, "BOOT");
        // Overwrites the placeholder name together with its terminator. Reading on past the 32
        // bytes would reach the next field and show TAIL.
        std::memset(r.fileName, 'n', sizeof r.fileName);
        std::strcpy(r.extraName, "TAIL");
        std::vector<SeenGroup> seen;
        device.Start([&](PtyDevice& d) { ServeGroups(d, 1, &seen); });
        EXPECT_TRUE(engine->StepUpdateFirmware()) << c.slot;
        device.Join();
        EXPECT_EQ(seen.size(), 1u) << c.slot;
        const auto all = host.Messages();
        const std::vector<kavotest::HostMessage> run(all.begin() + long(before), all.end());
        const auto logs = packagetest::WithId(run, DLMSG_LOG);
        ASSERT_EQ(logs.size(), 1u) << c.slot;
        EXPECT_EQ(logs[0].text, cut) << c.slot;
        const auto progress = packagetest::WithId(run, DLMSG_PROGRESS);
        ASSERT_EQ(progress.size(), 1u) << c.slot;
        EXPECT_EQ(progress[0].text, c.label) << c.slot;
    }
}

// Records that cannot be sent fail the step before anything goes to the device.
TEST_F(UpdateFirmware, UnsendableRecordsFailBeforeAnyTransfer) {
    struct Case {
        const char* what;
        std::function<void(PitEntry&)> shape;
        std::wstring text;
    };
    // The page size cases use device type 0; records of type 1 elsewhere in these tests go out
    // with page size 0. An id below 0 counts as not mapped, although the other fields are filled
    // in. The type 3 case has a page size that BOOT is sent with elsewhere, which leaves the type
    // as the reason.
    const Case cases[] = {
        {"not mapped", [](PitEntry&) {}, L"Not in partition table: cache.img"},
        {"mapped by a negative id", [](PitEntry& r) { Map(r, 1, -4, "CACHE"); },
         L"Not in partition table: cache.img"},
        {"page size 0", [](PitEntry& r) { Map(r, 0, 3, "CACHE", 0); }, L""},
        {"page size 127", [](PitEntry& r) { Map(r, 0, 3, "CACHE", 127, 1); }, L""},
        {"page size too large", [](PitEntry& r) { Map(r, 0, 3, "CACHE", 102528); }, L""},
        {"unknown device type", [](PitEntry& r) { Map(r, 3, 3, "CACHE", 2048); }, L""},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        for (auto& list : engine->fileLists)
            list.clear();
        // A good record in an earlier slot than the bad one. If records were checked only as their
        // turn came, this one would already be on its way when the bad one is found, and the quiet
        // check at the end would fail.
        Map(AddFile(0, "pda.tar", "boot.img", "good"), 1, 1, "BOOT");
        c.shape(AddFile(2, "csc.tar", "cache.img", packagetest::Pattern(10, 1)));
        EXPECT_FALSE(engine->StepUpdateFirmware()) << c.what;
        const auto errors = Errors();
        // Errors pile up over the cases, so one more than before means exactly one from this step.
        ASSERT_EQ(errors.size(), seen + 1) << c.what;
        EXPECT_EQ(errors.back().lParam, 2) << c.what;
        EXPECT_EQ(errors.back().text, c.text) << c.what;
        seen = errors.size();
    }
    EXPECT_TRUE(device.StaysQuiet(300));
}

TEST_F(UpdateFirmware, FailuresOnTheWay) {
    struct Case {
        const char* what;
        int refuseAt;     // device request refused by echo, -1: none
        uint32_t claimed; // record size beyond the file's bytes, 0: the real size
        bool slot3;
        std::vector<std::pair<LPARAM, std::wstring>> errors;
    };
    // Refusals 0 to 2 hit the three requests of the one group, and each gives two errors: code 0
    // with the request's details, then code 2 without text. The short file gives a single error of
    // code 3.
    const Case cases[] = {
        {"begin refused", 0, 0, false, {{0, L"Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)"}, {2, L""}}},
        {"announce refused", 1, 0, false, {{0, L"Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)"}, {2, L""}}},
        {"end refused", 2, 0, false, {{0, L"Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)"}, {2, L""}}},
        {"file shorter than its record", -1, 5000, false, {{3, L""}}},
        {"slot 3 filled", -1, 0, true, {{2, L"Package slot 3 cannot be sent"}}},
    };
    for (const auto& c : cases) {
        packagetest::TempDir d;
        HostWindow h;
        // Number 8, because the fixture's own device and engine hold 7 for the whole test.
        PtyDevice dev(8);
        CDownloadEngine e(h.Handle(), dev.ComNumber());
        ASSERT_TRUE(e.serial.Open(dev.ComNumber()));
        e.serial.SetFirstByteWaitLimit(3000);
        d.Write("modem.bin", std::string(1000, 'm'));
        e.options.pathSet[1] = 1;
        wcsncpy(e.options.paths[1], d.WidePath("modem.bin").c_str(), KAVO_PATH_UNITS - 1);
        auto r = NewFileRecord();
        std::strcpy(r->fileName, "modem.bin");
        r->dataSize = c.claimed ? c.claimed : 1000;
        e.fileLists[1].push_back(std::move(r));
        // Only the path is set; slot 3 gets no record. The filled path alone is enough to stop the
        // step.
        if (c.slot3) {
            e.options.pathSet[3] = 1;
            wcsncpy(e.options.paths[3], d.WidePath("modem.bin").c_str(), KAVO_PATH_UNITS - 1);
        }
        std::vector<SeenGroup> seen;
        // The engine stops before a chunk when the file is short: do not wait long for it.
        dev.Start([&](PtyDevice& p) { ServeGroups(p, 1, &seen, c.refuseAt, 1500); });
        EXPECT_FALSE(e.StepUpdateFirmware()) << c.what;
        dev.Join();
        const auto errors = packagetest::WithId(h.Messages(), DLMSG_ERROR);
        ASSERT_EQ(errors.size(), c.errors.size()) << c.what;
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].lParam, c.errors[i].first) << c.what;
            EXPECT_EQ(errors[i].text, c.errors[i].second) << c.what;
        }
        // Slot 1 went out whole before slot 3 stopped the step.
        EXPECT_EQ(seen.size(), c.slot3 ? 1u : 0u) << c.what;
    }
}

TEST_F(UpdateFirmware, SlotThreeAloneSendsNothing) {
    AddFile(3, "extra.tar", "extra.img", "abc");
    EXPECT_FALSE(engine->StepUpdateFirmware());
    const auto all = host.Messages();
    EXPECT_EQ(packagetest::WithId(all, DLMSG_START).size(), 1u);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lParam, 2);
    EXPECT_TRUE(device.StaysQuiet(300));
}

TEST_F(UpdateFirmware, MissingPackageFileIsCodeOne) {
    Map(AddFile(0, "pda.tar", "boot.img", "x"), 1, 1, "BOOT");
    // AddFile has written pda.tar and the record is mapped; pointing the path at a name that was
    // not written leaves opening the package as the one thing that fails.
    wcsncpy(engine->options.paths[0], dir.WidePath("gone.tar").c_str(), KAVO_PATH_UNITS - 1);
    EXPECT_FALSE(engine->StepUpdateFirmware());
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lParam, 1);
    EXPECT_EQ(errors[0].text, L" (Line: 1505)");
    EXPECT_TRUE(device.StaysQuiet(300));
}

} // namespace

// ---- one-click mode: table and packages come from the library file -----------------------

#include "oneclick.h"

namespace {

// Runs the steps in the order they need: detect the packed library, analyze it to fill the file
// lists, open the port, upload the table, map it onto the lists, then send. No record is added by
// hand, so a fault in packing or analysis shows as a missing or wrong group.
TEST(UpdateFirmwareOneClick, PackagesAndTableComeFromTheLibraryFile) {
    packagetest::TempDir dir;
    const std::string kernel = packagetest::Pattern(140000, 1),
                      modem = packagetest::Pattern(999, 2);
    dir.Write("zImage", kernel);
    ASSERT_TRUE(dir.Tar("pda.tar", {"zImage"}));
    dir.Write("modem.bin", modem);
    // The table says ZIMAGE while the archive member is zImage: the two must match without regard
    // to case.
    const std::string pit =
        dir.Pit("t.pit", "entry kind=0 type=2 id=6 partition=KERNEL file=ZIMAGE\n");
    oneclick::Request r;
    r.library = dir.Write("Kavo3Home.dll", std::string(2000, 'L'));
    r.output = dir.Path("oneclick.dll");
    r.slots[0].path = dir.Path("pda.tar");
    r.slots[1].path = dir.Path("modem.bin");
    r.pit = pit;
    r.repartition = 1;
    oneclick::Layout layout;
    std::string err;
    ASSERT_TRUE(oneclick::Build(r, &layout, &err)) << err;

    HostWindow host;
    PtyDevice device(7);
    CDownloadEngine e(host.Handle(), device.ComNumber());
    e.DetectOneClick(dir.WidePath("oneclick.dll").c_str());
    ASSERT_EQ(e.oneClick, 1);
    e.options.repartition = e.trailer.repartition;
    e.options.transferParamA = 3;
    e.options.transferParamB = 4;
    ASSERT_TRUE(e.StepAnalyzeFiles());
    ASSERT_TRUE(e.serial.Open(device.ComNumber()));
    e.serial.SetFirstByteWaitLimit(5000);

    const std::string pitBytes = dir.Read("t.pit");
    std::string uploaded;
    std::vector<SeenGroup> seen;
    // One script covers both engine steps, three upload requests first and then two groups, so
    // that the device keeps answering from one step to the next.
    device.Start([&](PtyDevice& d) {
        std::vector<int32_t> w;
        bool pad = false;
        // Upload: (101, 0), (101, 2, size) + raw table + acknowledgement, (101, 3, size).
        for (int i = 0; i < 3; ++i) {
            if (!d.ReadRequest(w, 3, pad))
                return;
            d.Respond(101, 0);
            // The size request is answered first; then that many raw bytes follow, and they get a
            // response of their own before the closing request.
            if (w[1] == 2) {
                uploaded.resize(size_t(w[2]));
                if (!d.ReadExact(&uploaded[0], uploaded.size()))
                    return;
                d.Respond(0, 0);
            }
        }
        ServeGroups(d, 2, &seen);
    });
    ASSERT_TRUE(e.StepSetPit());
    // The mapping as the read-back would give it, from the same table.
    e.MapPitToFiles(reinterpret_cast<const uint8_t*>(pitBytes.data()), uint32_t(pitBytes.size()));
    ASSERT_TRUE(e.StepUpdateFirmware());
    device.Join();
    EXPECT_EQ(uploaded, pitBytes);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].endWords, (std::vector<int32_t>{0, 140000, 0, 2, 6, 1, 3, 4}));
    EXPECT_EQ(seen[0].data, kernel);
    EXPECT_EQ(std::vector<int32_t>(seen[1].endWords.begin(), seen[1].endWords.begin() + 5),
              (std::vector<int32_t>{1, 999, 3, 4, 1}));
    EXPECT_EQ(seen[1].data, modem);
    EXPECT_TRUE(packagetest::WithId(host.Messages(), DLMSG_ERROR).empty());
}

} // namespace
