// Tests of the partition-table reader and its table form.
#include "pit_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kavoflash {
namespace {

// Writes the lowest byte first, so 0x12349876 becomes 76 98 34 12. Shifting the unsigned value
// keeps negative numbers well defined. There is no bounds check: at + 3 must lie inside d.
void PutWord(std::vector<uint8_t>& d, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
        d[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

struct EntryRow {
    int32_t kind, type, id, attr, page;
    std::string partition, file, extra;
};

// Builds a file image from a 28-byte header and 132 bytes per entry. The header count is taken
// from the caller and not from entries.size(), which lets a test write a header that disagrees
// with its data.
std::vector<uint8_t> Table(int32_t count, const std::vector<EntryRow>& entries) {
    // The zero fill gives short names their terminator and leaves the words that are not set
    // below, such as the one at offset 16, at zero.
    std::vector<uint8_t> d(28 + 132 * entries.size(), 0);
    PutWord(d, 0, 0x12349876);
    PutWord(d, 4, count);
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = 28 + 132 * i;
        const auto& e = entries[i];
        PutWord(d, at, e.kind);
        PutWord(d, at + 4, e.type);
        PutWord(d, at + 8, e.id);
        PutWord(d, at + 12, e.attr);
        PutWord(d, at + 20, e.page);
        // The three name fields are 32 bytes each, at 36, 68 and 100, and the last ends exactly at
        // 132. The limit keeps a long name out of the next field; a name of 32 characters fills
        // its field and leaves no terminator.
        std::memcpy(&d[at + 36], e.partition.data(), std::min<size_t>(32, e.partition.size()));
        std::memcpy(&d[at + 68], e.file.data(), std::min<size_t>(32, e.file.size()));
        std::memcpy(&d[at + 100], e.extra.data(), std::min<size_t>(32, e.extra.size()));
    }
    return d;
}

TEST(PitFileTest, ReadsEntriesFieldByField) {
    // The second entry's identifier of -1 checks that words are read as signed.
    auto data = Table(2, {{0, 1, 3, 0, 4096, "KERNEL", "zImage", "x"},
                          {1, 2, -1, 1, 2048, "EFS", "efs.img", ""}});
    PitTable t;
    std::string error;
    ASSERT_TRUE(ParsePit(data, t, error)) << error;
    EXPECT_EQ(t.headerWord0, 0x12349876);
    EXPECT_EQ(t.declaredCount, 2);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0].deviceType, 1);
    EXPECT_EQ(t.rows[0].identifier, 3);
    EXPECT_EQ(t.rows[0].pageSize, 4096);
    EXPECT_EQ(t.rows[0].partitionName, "KERNEL");
    EXPECT_EQ(t.rows[0].fileName, "zImage");
    EXPECT_EQ(t.rows[0].extraName, "x");
    EXPECT_EQ(t.rows[1].entryKind, 1);
    EXPECT_EQ(t.rows[1].identifier, -1);
    EXPECT_EQ(t.rows[1].attributes, 1);
    EXPECT_TRUE(t.warnings.empty());
}

// The library reads a negative count as none and stops at the file's end; the tool calls such a
// file no partition table (random bytes have a wild count), and a table counting more entries
// than it holds one cut short.
TEST(PitFileTest, CountsAreBoundedByTheData) {
    // Here entries is how many the file really holds and count what its header claims; rows is how
    // many the parser should return.
    struct Case {
        int32_t count;
        size_t entries;
        bool ok;
        size_t rows;
        const char* errorPart;
    } cases[] = {
        {0, 2, true, 0, ""},
        {1, 2, true, 1, ""},
        {2, 2, true, 2, ""},
        {-5, 1, false, 0, "not a partition table: its header counts -5 entries"},
        {9, 2, false, 0, "cut short: its header counts 9 entries but the file holds only 2"},
    };
    for (const auto& c : cases) {
        std::vector<EntryRow> rows(c.entries, EntryRow{0, 1, 1, 0, 0, "P", "f", ""});
        PitTable t;
        std::string error;
        EXPECT_EQ(ParsePit(Table(c.count, rows), t, error), c.ok) << "count " << c.count;
        // Checked for refused files too: their table must come back without rows.
        EXPECT_EQ(t.rows.size(), c.rows) << "count " << c.count;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST(PitFileTest, ShortDataIsRefused) {
    PitTable t;
    std::string error;
    // 27 is the largest size that must fail, one byte below the header's 28.
    EXPECT_FALSE(ParsePit(std::vector<uint8_t>(27, 0), t, error));
    EXPECT_NE(error.find("27 bytes"), std::string::npos);
}

TEST(PitFileTest, UnterminatedNameIsCutTo31Characters) {
    // With all 32 bytes used, the file name follows without a zero between them. A read that went
    // on to the next terminator would return the P's with an f at the end.
    auto data = Table(1, {{0, 1, 1, 0, 0, std::string(32, 'P'), "f", ""}});
    PitTable t;
    std::string error;
    ASSERT_TRUE(ParsePit(data, t, error));
    EXPECT_EQ(t.rows[0].partitionName, std::string(31, 'P'));
}

TEST(PitFileTest, TableTextShowsEveryEntry) {
    auto data = Table(2, {{0, 1, 3, 0, 4096, "KERNEL", "zImage", ""},
                          {0, 2, 7, 0, 0, "FACTORYFS", "factoryfs.rfs", ""}});
    PitTable t;
    std::string error;
    ASSERT_TRUE(ParsePit(data, t, error));
    std::string text = FormatPitTable(t);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("Partition table: 2 entries (header count 2, first word 0x12349876)\n", 0),
              0u)
        << text;
    // The spacing follows the row format: the id is right-aligned in 10 columns and the page size
    // in 6. KERNEL is padded from 6 to 16 and followed by two separating spaces, so 12 spaces
    // stand before zImage.
    EXPECT_NE(text.find("  0  0     1              3  0       4096  KERNEL            zImage"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("FACTORYFS         factoryfs.rfs"), std::string::npos) << text;
    // 305436790 is 0x12349876 in decimal.
    EXPECT_EQ(PitTableJson(t).find("{\"header_word0\":305436790,\"declared_count\":2"), 0u);
}

} // namespace
} // namespace kavoflash
