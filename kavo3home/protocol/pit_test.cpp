// Tests of the mapping of table entries to file records and of the two partition-table steps.
#include "engine/download_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/package_fixtures.h"

namespace {

using kavotest::HostWindow;
using kavotest::PtyDevice;

// Appends a record to a slot's list. Offset 0 and size 10 serve the tests that look only at names
// and identifiers.
void AddRecord(FileList& list, const char* name, uint32_t offset = 0, uint32_t size = 10) {
    auto r = NewFileRecord();
    std::strncpy(r->fileName, name, sizeof r->fileName - 1);
    r->dataOffset = offset;
    r->dataSize = size;
    list.push_back(std::move(r));
}

// Each record checks one rule of MapPitToFiles, and the order of entries and records matters. The
// entry for Boot.img takes the first boot.img record whatever the case, the next entry takes
// BOOT.IMG, and the third record finds no entry left. So one entry serves one record, and entries
// are handed out in table order.
TEST(PitMapping, EntriesMapRecordsOfSlotsZeroAndTwo) {
    // 32 characters fill the name field and leave no room for a zero, so the copy must cut the
    // text to 31.
    const std::string longPartition(32, 'P');
    const auto table = packagetest::PitBytes(
        "entry kind=0 type=1 id=5 attr=1 r1=11 page=4096 r2=12 partition=BOOT file=Boot.img "
        "extra=e1\n"
        "entry kind=0 type=2 id=6 partition=BOOT2 file=boot.img\n"
        "entry kind=1 type=1 id=7 partition=KERNEL file=zImage\n"
        "entry kind=0 type=0 id=8 page=2048 partition=" +
        longPartition +
        " file=cache.img\n"
        "entry kind=0 type=1 id=-3 partition=NEG file=factoryfs.img\n"
        "entry kind=0 type=1 id=9 partition=FACTORY file=factoryfs.img\n");
    ASSERT_FALSE(table.empty());
    HostWindow host;
    CDownloadEngine e(host.Handle(), 1);
    AddRecord(e.fileLists[0], "boot.img", 512, 100);
    AddRecord(e.fileLists[0], "BOOT.IMG", 1536, 200);
    AddRecord(e.fileLists[0], "boot.img", 2048, 300);
    AddRecord(e.fileLists[0], "zImage");
    AddRecord(e.fileLists[0], "factoryfs.img");
    // Slots 1 and 3 repeat names that slots 0 and 2 hold, so their records have a namesake in the
    // table and still must stay unmapped.
    AddRecord(e.fileLists[1], "boot.img");
    AddRecord(e.fileLists[2], "cache.img");
    AddRecord(e.fileLists[3], "cache.img");
    e.MapPitToFiles(table.data(), uint32_t(table.size()));

    struct Expect {
        int list;
        size_t index;
        int32_t identifier, deviceType, attributes, pageSize;
        const char* partition;
    };
    const Expect expected[] = {
        {0, 0, 5, 1, 1, 4096, "BOOT"},
        {0, 1, 6, 2, 0, 0, "BOOT2"},
        {0, 2, PIT_UNMAPPED, 0, 0, 0, ""}, // both boot.img entries were taken before it
        {0, 3, PIT_UNMAPPED, 0, 0, 0, ""}, // its entry is of kind 1
        {0, 4, 9, 1, 0, 0, "FACTORY"},     // a negative id leaves it open for the next entry
        {1, 0, PIT_UNMAPPED, 0, 0, 0, ""}, // slot 1 is never mapped
        {2, 0, 8, 0, 0, 2048, "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"}, // cut to 31
        {3, 0, PIT_UNMAPPED, 0, 0, 0, ""},
    };
    for (const auto& x : expected) {
        const PitEntry& r = *e.fileLists[x.list][x.index];
        const std::string where = std::to_string(x.list) + "/" + std::to_string(x.index);
        EXPECT_EQ(r.identifier, x.identifier) << where;
        EXPECT_EQ(r.deviceType, x.deviceType) << where;
        EXPECT_EQ(r.attributes, x.attributes) << where;
        EXPECT_EQ(r.pageSize, x.pageSize) << where;
        EXPECT_STREQ(r.partitionName, x.partition) << where;
    }
    const PitEntry& first = *e.fileLists[0][0];
    EXPECT_EQ(first.reserved1, 11);
    EXPECT_EQ(first.reserved2, 12);
    EXPECT_STREQ(first.extraName, "e1");
    // The record keeps its own name, offset and size.
    EXPECT_STREQ(first.fileName, "boot.img");
    EXPECT_EQ(first.dataOffset, 512u);
    EXPECT_EQ(first.dataSize, 100u);
    EXPECT_EQ(e.fileLists[0][1]->dataOffset, 1536u);
}

// The header's count and the bytes received both limit the entries read. Two entries make 28 + 2 *
// 132 = 292 bytes. Without the last byte, 263 bytes follow the header and hold one whole entry;
// without the last 133, only 131 follow it and hold none. A count of 1000000 is cut to the two
// entries present.
TEST(PitMapping, CountIsBoundedByTheEntriesReceived) {
    struct Case {
        const char* count;
        size_t cut; // bytes removed from the end of a two-entry table
        bool firstMapped, secondMapped;
    };
    const Case cases[] = {
        {"count 0\n", 0, false, false},   {"count -1\n", 0, false, false},
        {"count 1\n", 0, true, false},    {"count 1000000\n", 0, true, true},
        {"count 2\n", 1, true, false}, // the second entry arrived incomplete
        {"count 2\n", 133, false, false},
    };
    for (const auto& c : cases) {
        auto table =
            packagetest::PitBytes(std::string(c.count) + "entry kind=0 type=1 id=1 file=a.img\n"
                                                         "entry kind=0 type=1 id=2 file=b.img\n");
        table.resize(table.size() - c.cut);
        HostWindow host;
        CDownloadEngine e(host.Handle(), 1);
        AddRecord(e.fileLists[0], "a.img");
        AddRecord(e.fileLists[2], "b.img");
        // Exactly the received bytes: a read past them shows under the address sanitizer.
        std::vector<uint8_t> exact(table.begin(), table.end());
        e.MapPitToFiles(exact.data(), uint32_t(exact.size()));
        // The entries have ids 1 and 2 and an unmapped record has a negative one, so the sign
        // alone tells whether the entry was read.
        EXPECT_EQ(e.fileLists[0][0]->identifier >= 0, c.firstMapped) << c.count << c.cut;
        EXPECT_EQ(e.fileLists[2][0]->identifier >= 0, c.secondMapped) << c.count << c.cut;
    }
}

// An engine whose serial channel is open to a pty device.
class PitStep : public ::testing::Test {
protected:
    // Opens the port directly instead of through StepSetupConnection, so no greeting goes out and
    // the first bytes the device sees are those of the step under test. A failed open ends the
    // test here, as a fatal failure in SetUp keeps the body from running.
    void SetUp() override {
        engine = std::make_unique<CDownloadEngine>(host.Handle(), device.ComNumber());
        ASSERT_TRUE(engine->serial.Open(device.ComNumber()));
        // A silent device must not hang the test.
        engine->serial.SetFirstByteWaitLimit(3000);
    }
    void TearDown() override {
        device.Join();
        engine.reset();
    }
    // All error messages since the start of the test. The list grows from step to step, so a test
    // with several cases compares its size with the size after the previous case.
    std::vector<kavotest::HostMessage> Errors() const {
        return packagetest::WithId(host.Messages(), DLMSG_ERROR);
    }
    HostWindow host;
    PtyDevice device{7};
    std::unique_ptr<CDownloadEngine> engine;
};

// The device side of a read-back: answers (101, 1) with size, sends the parts of table, answers
// (101, 3). Records the part indexes it was asked for.
void ServeTable(PtyDevice& d, int32_t size, const std::vector<uint8_t>& table,
                std::vector<int32_t>* parts) {
    std::vector<int32_t> w;
    bool pad = false;
    if (!d.ReadRequest(w, 2, pad) || w[0] != 101 || w[1] != 1)
        return;
    d.Respond(101, size);
    if (size <= 0 || size > (1 << 20))
        return;
    for (;;) {
        if (!d.ReadRequest(w, 3, pad))
            return;
        if (w[1] == 3) {
            d.Respond(101, 0);
            return;
        }
        parts->push_back(w[2]);
        // Parts are 500 bytes, the last one possibly shorter. For a size of 1001, part 2 starts at
        // 1000 and has min(500, 1) = 1 byte.
        const size_t at = size_t(w[2]) * 500;
        const size_t n = std::min<size_t>(500, size_t(size) - at);
        d.Write(table.data() + at, n);
    }
}

// 1000 bytes are exactly two parts and 1001 need a third of one byte, so the pair catches a part
// count that is rounded the wrong way. The two entries themselves take 292 bytes; the rest is zero
// padding.
TEST_F(PitStep, ReadBackInPartsAndMap) {
    for (uint32_t size : {1000u, 1001u}) {
        auto table =
            packagetest::PitBytes("entry kind=0 type=1 id=3 partition=KERNEL file=zImage\n"
                                  "entry kind=0 type=1 id=4 partition=CACHE file=cache.img\n");
        table.resize(size, 0);
        std::vector<int32_t> parts;
        device.Start([&](PtyDevice& d) { ServeTable(d, int32_t(size), table, &parts); });
        // The records of the previous size already hold identifiers, so the lists are rebuilt;
        // otherwise the second round could pass without mapping anything.
        engine->fileLists[0].clear();
        engine->fileLists[2].clear();
        AddRecord(engine->fileLists[0], "zImage");
        AddRecord(engine->fileLists[2], "CACHE.IMG");
        EXPECT_TRUE(engine->StepGetPitForMapping()) << size;
        // The device thread writes parts, so the test reads it only after the join.
        device.Join();
        const std::vector<int32_t> expectedParts =
            size == 1000 ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{0, 1, 2};
        EXPECT_EQ(parts, expectedParts);
        EXPECT_EQ(engine->fileLists[0][0]->identifier, 3);
        EXPECT_STREQ(engine->fileLists[2][0]->partitionName, "CACHE");
    }
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(packagetest::HasMessage(host.Messages(), DLMSG_LOG, L"Get PIT for mapping.."));
}

// A part that comes short or not at all is a failed read (code 2), not a table with zeros in it
// whose files would then look unmapped.
TEST_F(PitStep, ShortOrMissingPartFailsWithCodeTwo) {
    struct Case {
        const char* what;
        int32_t cutPart;  // the part that comes short
        size_t delivered; // bytes of it that the device sends
    };
    const Case cases[] = {
        {"last part short", 1, 100},
        {"first part one byte short", 0, 499},
        {"silent device", 0, 0},
    };
    engine->serial.SetFirstByteWaitLimit(300);
    const auto table =
        packagetest::PitBytes("entry kind=0 type=1 id=3 partition=KERNEL file=zImage\n"
                              "entry kind=0 type=1 id=4 partition=CACHE file=cache.img\n");
    // Both entries lie in the first 292 bytes. In the first two cases they arrive whole, so the
    // files could be mapped, and the step must fail all the same because the announced 1000 bytes
    // are not complete.
    std::vector<uint8_t> padded = table;
    padded.resize(1000, 0);
    size_t seen = 0;
    for (const auto& c : cases) {
        device.Start([&](PtyDevice& d) {
            std::vector<int32_t> w;
            bool pad = false;
            if (!d.ReadRequest(w, 2, pad))
                return;
            d.Respond(101, 1000);
            while (d.ReadRequest(w, 3, pad) && w[1] == 2) {
                const size_t at = size_t(w[2]) * 500;
                // Whole parts go out until the cut one. With 0 delivered, nothing is written at
                // all, which is the silent device.
                d.Write(padded.data() + at, w[2] == c.cutPart ? c.delivered : 500);
                if (w[2] == c.cutPart)
                    return;
            }
        });
        engine->fileLists[0].clear();
        AddRecord(engine->fileLists[0], "zImage");
        EXPECT_FALSE(engine->StepGetPitForMapping()) << c.what;
        device.Join();
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), seen + 1) << c.what;
        EXPECT_EQ(errors.back().lParam, 2) << c.what;
        seen = errors.size();
    }
}

TEST_F(PitStep, RefusedSizesFailWithCodeSeven) {
    struct Case {
        uint32_t echo;
        int32_t size;
        size_t errors; // a wrong echo adds the "Rqt ID" report first
    };
    // The limit is 1 << 20 = 1048576 bytes, so the fourth row is one byte over it. The last row
    // has a size that would be accepted, so only its wrong echo can be the reason for the refusal.
    const Case cases[] = {
        {101, 0, 1},
        {101, -1, 1},
        {101, RESULT_FAILED, 1},
        {101, (1 << 20) + 1, 1},
        {0xFFFFFFFFu, 1000, 2},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        device.Start([&](PtyDevice& d) {
            std::vector<int32_t> w;
            bool pad = false;
            if (d.ReadRequest(w, 2, pad))
                d.Respond(c.echo, c.size);
        });
        EXPECT_FALSE(engine->StepGetPitForMapping()) << c.size;
        device.Join();
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), seen + c.errors) << c.size;
        EXPECT_EQ(errors.back().lParam, 7) << c.size;
        // For a wrong echo the report of the request comes first and shows the echo received; the
        // step's own code 7 still has to be last.
        if (c.errors == 2) {
            EXPECT_EQ(errors[seen].text, L"Rqt ID: 101 Fail. (Res: 0xFFFFFFFF)");
        }
        seen = errors.size();
    }
    // Nothing but the size request was sent.
    EXPECT_TRUE(device.StaysQuiet(200));
}

// The upload has a fixed order: (101, 0) starts it, (101, 2) announces the byte count, the raw
// bytes follow, and (101, 3) ends it with the same count. The result of the last request decides
// the step: 0 is success, and -5 is a failure reported with code 4.
TEST_F(PitStep, SetPitUploadsTheTableFile) {
    packagetest::TempDir dir;
    const std::string pit = dir.Pit("t.pit", "entry kind=0 type=1 id=3 file=zImage\n");
    const std::string bytes = dir.Read("t.pit");
    struct Case {
        int32_t endResult;
        bool ok;
    };
    for (const Case c : {Case{0, true}, Case{-5, false}}) {
        engine->options.repartition = 1;
        wcsncpy(engine->options.pitPath, kavotest::Widen(pit).c_str(), KAVO_PATH_UNITS - 1);
        std::vector<std::vector<int32_t>> requests;
        std::string raw;
        device.Start([&](PtyDevice& d) {
            std::vector<int32_t> w;
            bool pad = false;
            for (int i = 0; i < 3; ++i) {
                if (!d.ReadRequest(w, 3, pad))
                    return;
                requests.push_back(std::vector<int32_t>(w.begin(), w.begin() + 3));
                // The raw table follows the answer to this request. The device must take exactly
                // that many bytes before it waits for the next request, or table bytes would be
                // read as one.
                if (w[1] == 2) {
                    d.Respond(101, 0);
                    raw.resize(bytes.size());
                    if (!d.ReadExact(&raw[0], raw.size()))
                        return;
                    d.Respond(0, 0); // acknowledgement, not examined
                    continue;
                }
                d.Respond(101, w[1] == 3 ? c.endResult : 0);
            }
        });
        EXPECT_EQ(engine->StepSetPit(), c.ok);
        device.Join();
        const int32_t size = int32_t(bytes.size());
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0], (std::vector<int32_t>{101, 0, 0}));
        EXPECT_EQ(requests[1], (std::vector<int32_t>{101, 2, size}));
        EXPECT_EQ(requests[2], (std::vector<int32_t>{101, 3, size}));
        EXPECT_EQ(raw, bytes);
    }
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lParam, 4);
    const auto all = host.Messages();
    EXPECT_TRUE(packagetest::HasMessage(all, DLMSG_PROGRESS, L"Set Partition"));
    EXPECT_TRUE(packagetest::HasMessage(all, DLMSG_LOG, L"Set PIT file.."));
    EXPECT_TRUE(packagetest::HasMessage(all, DLMSG_LOG, L"DO NOT TURN OFF TARGET!!"));
}

// Nothing may reach the device when there is no usable table to send. Without repartition the step
// is skipped and counts as a success; with it, a file that is missing, empty or too large is a
// failure found before the first request.
TEST_F(PitStep, SetPitWithoutRepartitionOrWithoutFile) {
    engine->options.repartition = 0;
    EXPECT_TRUE(engine->StepSetPit());
    EXPECT_TRUE(host.Messages().size() == 1); // only the engine's first line
    EXPECT_TRUE(device.StaysQuiet(200));

    packagetest::TempDir dir;
    engine->options.repartition = 1;
    wcsncpy(engine->options.pitPath, dir.WidePath("missing.pit").c_str(), KAVO_PATH_UNITS - 1);
    EXPECT_FALSE(engine->StepSetPit());
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lParam, 1);
    // The line number is part of the text the host gets, so changing the number the engine reports
    // breaks this check.
    EXPECT_EQ(errors[0].text, L" (Line: 1364)");

    // A table file that is empty or over 1 MiB is the file's fault (code 1), not the phone's.
    const std::pair<const char*, size_t> sizes[] = {{"empty.pit", 0}, {"huge.pit", (1 << 20) + 1}};
    // The content is just a repeated letter, so the size is what the error must name: 0 bytes for
    // the first file and 1048577 for the second.
    for (const auto& [name, size] : sizes) {
        dir.Write(name, std::string(size, 'p'));
        wcsncpy(engine->options.pitPath, dir.WidePath(name).c_str(), KAVO_PATH_UNITS - 1);
        EXPECT_FALSE(engine->StepSetPit()) << name;
        const size_t before = errors.size();
        errors = Errors();
        ASSERT_EQ(errors.size(), before + 1) << name;
        EXPECT_EQ(errors.back().lParam, 1) << name;
        EXPECT_EQ(errors.back().text,
                  L"Partition table file empty or over 1 MiB: " + std::to_wstring(size) + L" bytes")
            << name;
    }
    EXPECT_TRUE(device.StaysQuiet(200));
}

} // namespace
