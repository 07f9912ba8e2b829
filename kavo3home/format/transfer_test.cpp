// Tests of the transfer-group arithmetic: group limits by device type and page rule, group plans.
#include "format/transfer.h"

#include <gtest/gtest.h>

namespace {

using namespace kavo::transfer;

// Checks the group arithmetic with tables of inputs and expected results: the limit for a record,
// the rounding to whole chunks, the split of a file and the modem image's name. The tables
// concentrate on the edges, where one byte or one page size more changes the result.
TEST(TransferGroups, LimitByRecord) {
    struct Case {
        int32_t deviceType, pageSize, attributes;
        uint32_t limit;
    };
    // Page 4096 with attributes 1 has 32 blocks: 800 / 32 = 25 units of 4096 + 128 bytes, and 25 *
    // 4224 * 1024 = 108134400. Page 102528 has 801 blocks, so 800 / 801 gives 0 units and the
    // limit is 0.
    const Case cases[] = {
        {0, 2048, 0, 104857600},
        {0, 2048, 1, 108134400},
        {0, 4096, 0, 104857600},
        {0, 4096, 1, 108134400},
        {0, 512, 0, 104857600},
        {0, 128, 1, 108134400},
        // 200 / 128 = 1 unit of 128 bytes: 800 units of 200 (+4) bytes.
        {0, 200, 1, 167116800},
        {1, 0, 0, 31457280},
        {2, 4096, 1, 31457280},
        // No group can be formed: these records must fail instead of looping or dividing by 0.
        {0, 0, 0, 0},
        {0, 127, 1, 0},
        {0, -2048, 0, 0},
        {0, 102528, 0, 0},
        {3, 2048, 0, 0},
        {-1, 2048, 0, 0},
        // Just below the point where no whole unit fits any more.
        {0, 102527, 0, 102527u * 1024u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MappedGroupLimit(c.deviceType, c.pageSize, c.attributes), c.limit)
            << "type " << c.deviceType << " page " << c.pageSize << " attr " << c.attributes;
}

TEST(TransferGroups, RoundUpToChunk) {
    // A chunk is 131072 bytes. 104857600 is exactly 800 chunks, so one byte more rounds up to 801,
    // or 104988672.
    const uint32_t cases[][2] = {{0, 0},
                                 {1, 131072},
                                 {131072, 131072},
                                 {131073, 262144},
                                 {31457280, 31457280},
                                 {108134400, 108134400},
                                 {104857601, 104988672}};
    for (const auto& c : cases)
        EXPECT_EQ(RoundUpToChunk(c[0]), c[1]) << c[0];
}

TEST(TransferGroups, PlanSplitsFilesAtTheLimit) {
    struct Case {
        uint32_t size, limit;
        std::vector<Group> groups;
    };
    // A file that exactly fills its group gets no empty group after it; that one group carries the
    // last flag. One byte more opens a second group of length 1.
    const Case cases[] = {
        {0, kTypeGroupLimit, {}},
        {1, kTypeGroupLimit, {{1, true}}},
        {31457280, kTypeGroupLimit, {{31457280, true}}},
        {31457281, kTypeGroupLimit, {{31457280, false}, {1, true}}},
        {104857601, kDirectGroupLimit, {{104857600, false}, {1, true}}},
        {250, 100, {{100, false}, {100, false}, {50, true}}},
        {5, 0, {}},
    };
    for (const auto& c : cases) {
        const auto got = PlanGroups(c.size, c.limit);
        // Must be an ASSERT: with differing counts the loop below would index past the end of the
        // expected groups.
        ASSERT_EQ(got.size(), c.groups.size()) << c.size << "/" << c.limit;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].length, c.groups[i].length) << c.size << " group " << i;
            EXPECT_EQ(got[i].last, c.groups[i].last) << c.size << " group " << i;
        }
    }
}

TEST(TransferGroups, ModemImageName) {
    // The near misses cover both ends of the name: an extra character where the NUL belongs, a NUL
    // where the final 'n' belongs, and an extra character in front.
    const std::pair<const char*, bool> cases[] = {
        {"modem_qsc6085.bin", true},
        {"MODEM_QSC6085.BIN", true},
        {"Modem_Qsc6085.Bin", true},
        {"modem_qsc6085.bin2", false},
        {"modem_qsc6085.bi", false},
        {"xmodem_qsc6085.bin", false},
        {"", false},
    };
    for (const auto& [name, modem] : cases)
        EXPECT_EQ(IsModemImageName(name), modem) << name;
}

} // namespace
