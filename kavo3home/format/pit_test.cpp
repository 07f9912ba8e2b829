// Tests of partition-table bounds, entries, name fields and table bytes.
#include "format/pit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kavo::pit;

// Checks the partition-table code from both ends: how many entries may be read from a buffer of a
// given size, and whether entries and names survive the way between bytes, structs and rows. The
// bounds tests use zeroed buffers in which only the count is set, since the entries' content plays
// no part there. The entry tests use a table laid out by hand at fixed byte offsets, so a change
// to the struct layout would show as wrong values.
std::vector<uint8_t> Table(int32_t count, uint32_t size) {
    std::vector<uint8_t> t(size, 0);
    // Buffers too short for the count stay all zero; the 7-byte and empty cases depend on this.
    if (size >= 8)
        std::memcpy(t.data() + 4, &count, 4);
    return t;
}

TEST(PitBounds, UsableEntryCount) {
    struct Case {
        int32_t count;
        uint32_t size;
        uint32_t usable;
    };
    // The sizes probe both sides of an entry boundary: 131 bytes behind three entries add nothing,
    // and one byte less than two entries leaves one. With 1000 bytes, 972 lie behind the header
    // and hold 7 whole entries.
    const Case cases[] = {
        {3, 28 + 3 * 132, 3},
        {0, 28 + 3 * 132, 0},
        {-5, 28 + 3 * 132, 0},
        {10, 28 + 3 * 132, 3},
        {10, 28 + 3 * 132 + 131, 3},
        {2, 28 + 2 * 132 - 1, 1},
        {1, 28, 0},
        {1, 27, 0},
        {INT32_MAX, 1000, 7},
        {2, 28 + 3 * 132, 2},
    };
    for (const auto& c : cases) {
        const auto t = Table(c.count, c.size);
        EXPECT_EQ(UsableEntryCount(t.data(), c.size), c.usable) << c.count << "/" << c.size;
    }
}

TEST(PitBounds, CopyNameCutsUnterminatedFields) {
    struct Case {
        std::vector<char> field;
        std::string expected;
    };
    // The three fields cover no zero at all, a zero in the very last byte, and a short name with a
    // stray byte behind its zero.
    std::vector<char> full(32, 'A');
    std::vector<char> exact(32, 0);
    std::memset(exact.data(), 'B', 31);
    std::vector<char> shortName(32, 0);
    std::memcpy(shortName.data(), "boot", 4);
    shortName[10] = 'X'; // bytes behind the zero must not leak into the copy
    const Case cases[] = {
        {full, std::string(31, 'A')},
        {exact, std::string(31, 'B')},
        {shortName, "boot"},
        {std::vector<char>(32, 0), ""},
    };
    for (const auto& c : cases) {
        char dst[32];
        // A non-zero fill makes any byte that CopyName fails to write show up in the check of the
        // tail.
        std::memset(dst, 0x55, sizeof dst);
        CopyName(dst, c.field.data());
        EXPECT_EQ(std::string(dst), c.expected);
        for (size_t i = c.expected.size(); i < 32; ++i)
            EXPECT_EQ(dst[i], 0) << "byte " << i;
    }
}

TEST(PitBounds, DeclaredCountAndEntriesPresent) {
    struct Case {
        int32_t count;
        uint32_t size;
        int32_t declared;
        size_t present;
    };
    // The two functions need different lengths: with 27 bytes the count of 7 can be read, but
    // without a whole header no entry is present. A negative count comes back as written.
    const Case cases[] = {
        {3, 28 + 3 * 132, 3, 3}, {-5, 28 + 131, -5, 0}, {7, 28, 7, 0},
        {7, 27, 7, 0},           {7, 7, 0, 0},          {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto t = Table(c.count, c.size);
        EXPECT_EQ(DeclaredCount(t.data(), c.size), c.declared) << c.count << "/" << c.size;
        EXPECT_EQ(EntriesPresent(c.size), c.present) << c.size;
    }
    EXPECT_EQ(DeclaredCount(nullptr, 100), 0);
    EXPECT_EQ(UsableEntryCount(nullptr, 1000), 0u);
}

// A table of two entries written byte by byte, as a device or a table file holds it.
std::vector<uint8_t> TwoEntries() {
    // The table is 28 + 264 = 292 bytes long. Entry 0 stays all zero, so reading the wrong entry
    // would not give the expected values.
    std::vector<uint8_t> t(28 + 2 * 132, 0);
    const int32_t count = 2;
    std::memcpy(t.data() + 4, &count, 4);
    // The nine words follow the order of PitEntry's leading fields, from entryKind to dataSize,
    // and take 36 bytes, which is where the partition name starts.
    const int32_t words[9] = {0, 2, 21, 1, 5, 4096, 6, 512, 1000};
    std::memcpy(t.data() + 28 + 132, words, sizeof words);
    std::memset(t.data() + 28 + 132 + 36, 'S', 32); // a partition name without a zero
    std::memcpy(t.data() + 28 + 132 + 68, "system.img", 10);
    std::memcpy(t.data() + 28 + 132 + 100, "extra", 5);
    return t;
}

TEST(PitEntries, EntryAtReadsTheEntryAndRowOfItsTexts) {
    const auto t = TwoEntries();
    const PitEntry e = EntryAt(t.data(), 1);
    EXPECT_EQ(e.deviceType, 2);
    EXPECT_EQ(e.identifier, 21);
    EXPECT_EQ(e.pageSize, 4096);
    EXPECT_EQ(e.dataOffset, 512u);
    EXPECT_EQ(e.dataSize, 1000u);
    EXPECT_EQ(NameText(e.partitionName), std::string(31, 'S'));
    EXPECT_EQ(NameText(e.fileName), "system.img");
    const EntryRow row = RowOf(e);
    // Collected in field order, so that a swap of two fields in RowOf shows as a wrong word.
    const int32_t words[9] = {row.entryKind,  row.deviceType, row.identifier,
                              row.attributes, row.reserved1,  row.pageSize,
                              row.reserved2,  row.dataOffset, row.dataSize};
    const int32_t expected[9] = {0, 2, 21, 1, 5, 4096, 6, 512, 1000};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(words[i], expected[i]) << "word " << i;
    EXPECT_EQ(row.partitionName, std::string(31, 'S'));
    EXPECT_EQ(row.fileName, "system.img");
    EXPECT_EQ(row.extraName, "extra");
}

TEST(PitEntries, RowsWriteBackTheSameBytes) {
    const auto t = TwoEntries();
    // An arbitrary first header word, to show that TableBytes writes it through unchanged.
    const int32_t word0 = 0x12349876;
    std::vector<uint8_t> original = t;
    std::memcpy(original.data(), &word0, 4);
    std::vector<PitEntry> entries;
    // The entries travel as PitEntry structs and not as rows: RowOf would cut the unterminated
    // partition name to 31 characters, and the bytes would no longer match.
    for (uint32_t i = 0; i < UsableEntryCount(t.data(), uint32_t(t.size())); ++i)
        entries.push_back(EntryAt(t.data(), i));
    EXPECT_EQ(TableBytes(word0, 2, entries), original);

    // A row's name of 32 characters fills its field without a zero; longer ones are cut.
    EntryRow row;
    row.identifier = -1;
    // A negative offset keeps its bits on the way into the unsigned field: -2 becomes 0xFFFFFFFE.
    row.dataOffset = -2;
    row.partitionName = std::string(32, 'P');
    row.fileName = std::string(40, 'F');
    row.extraName.assign(1, 'x');
    const PitEntry e = EntryOf(row);
    EXPECT_EQ(e.identifier, -1);
    EXPECT_EQ(e.dataOffset, 0xFFFFFFFEu);
    // The explicit length is needed because this field has no zero to stop at, and it also brings
    // the bytes behind a short name into the comparison.
    EXPECT_EQ(std::string(e.partitionName, 32), std::string(32, 'P'));
    EXPECT_EQ(std::string(e.fileName, 32), std::string(32, 'F'));
    EXPECT_EQ(std::string(e.extraName, 32), std::string("x") + std::string(31, '\0'));
    // The count of 9 deliberately disagrees with the single entry, to show that it is stored as
    // given.
    const auto bytes = TableBytes(0, 9, {e});
    // The size must hold before the entry's bytes are compared, or the comparison could read past
    // the buffer.
    ASSERT_EQ(bytes.size(), 28u + 132u);
    EXPECT_EQ(DeclaredCount(bytes.data(), bytes.size()), 9);
    EXPECT_EQ(std::memcmp(bytes.data() + 28, &e, sizeof e), 0);
}

TEST(PitEntries, ARecordTakesAllButItsOwnPlaceAndName) {
    const auto t = TwoEntries();
    PitEntry entry = EntryAt(t.data(), 1);
    entry.entryKind = 0;
    auto record = NewFileRecord();
    // Offset, size and the upper-case name all differ from the entry's 512, 1000 and system.img,
    // so overwriting any of them would be noticed.
    record->dataOffset = 77;
    record->dataSize = 88;
    // The copy brings no zero of its own; the record starts out zeroed, which terminates the name.
    std::memcpy(record->fileName, "SYSTEM.IMG", 10);
    TakeEntry(*record, entry);
    EXPECT_EQ(record->deviceType, 2);
    EXPECT_EQ(record->identifier, 21);
    EXPECT_EQ(record->attributes, 1);
    EXPECT_EQ(record->reserved1, 5);
    EXPECT_EQ(record->pageSize, 4096);
    EXPECT_EQ(record->reserved2, 6);
    EXPECT_EQ(record->dataOffset, 77u);
    EXPECT_EQ(record->dataSize, 88u);
    EXPECT_STREQ(record->fileName, "SYSTEM.IMG");
    // Names are taken as CopyName copies them: terminated, zero behind the text.
    EXPECT_EQ(std::string(record->partitionName, 32), std::string(31, 'S') + '\0');
    EXPECT_STREQ(record->extraName, "extra");
}

} // namespace
