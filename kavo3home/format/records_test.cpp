// Tests of the record layouts: partition-table entries and header as the device sends them, and
// new file records.
#include "format/records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Pins the binary layout of the partition-table records by writing raw bytes at fixed offsets,
// copying them over the structs and reading the named fields back. A field that moves, changes
// width or changes sign fails here before it can misread a device's table. The last test covers
// the opposite direction, a record built in memory by NewFileRecord.
TEST(Records, PitEntryFieldsSitAtTheirTableOffsets) {
    // An entry written field by field as the device sends it (little-endian words).
    uint8_t raw[sizeof(PitEntry)] = {};
    const struct {
        size_t offset;
        int32_t value;
    } words[] = {{0, 0},     {4, 2},  {8, 21},   {12, 1},   {16, 5},
                 {20, 4096}, {24, 6}, {28, 512}, {32, 1000}};
    for (const auto& w : words) {
        std::memcpy(raw + w.offset, &w.value, 4);
    }
    // Each copy length counts the NUL (7 for "SYSTEM"). The three names start 32 bytes apart, at
    // 36, 68 and 100.
    std::memcpy(raw + 36, "SYSTEM", 7);
    std::memcpy(raw + 68, "system.img", 11);
    std::memcpy(raw + 100, "extra", 6);
    PitEntry entry;
    std::memcpy(&entry, raw, sizeof(entry));
    EXPECT_EQ(entry.deviceType, 2);
    EXPECT_EQ(entry.identifier, 21);
    EXPECT_EQ(entry.attributes, 1);
    EXPECT_EQ(entry.pageSize, 4096);
    EXPECT_EQ(entry.dataOffset, 512u);
    EXPECT_EQ(entry.dataSize, 1000u);
    EXPECT_STREQ(entry.partitionName, "SYSTEM");
    EXPECT_STREQ(entry.fileName, "system.img");
    EXPECT_STREQ(entry.extraName, "extra");
    EXPECT_EQ(PitEntryOffset(0), 28u);
    // Entries follow a 28-byte header and are 132 bytes each: 28 + 2 * 132 = 292.
    EXPECT_EQ(PitEntryOffset(2), 292u);
}

TEST(Records, PitHeaderCountIsTheSecondWord) {
    uint8_t raw[sizeof(PitHeader)] = {};
    const int32_t count = -3;
    std::memcpy(raw + 4, &count, 4);
    PitHeader header;
    std::memcpy(&header, raw, sizeof(header));
    EXPECT_EQ(header.entryCount, -3);
}

TEST(Records, NewFileRecordIsUnmappedAndOtherwiseZero) {
    auto record = NewFileRecord();
    EXPECT_EQ(static_cast<uint32_t>(record->identifier), 0x80000000u);
    PitEntry expected{};
    expected.identifier = PIT_UNMAPPED;
    // Comparing whole records also catches a stray nonzero byte in fields that have no check of
    // their own.
    EXPECT_EQ(std::memcmp(record.get(), &expected, sizeof(PitEntry)), 0);
}

} // namespace
