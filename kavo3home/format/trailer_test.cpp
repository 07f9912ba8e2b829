// Tests of the one-click trailer: its bytes at their file offsets, reading it from the end of a
// file, and the magic text.
#include "format/trailer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/bytes.h"

namespace {

using namespace kavo::trailer;

// Checks the trailer's byte layout, its lookup at the end of a file and its magic test. This
// sample gives nearly every field its own value, so that a swapped or shifted field shows up, and
// leaves package slot 1 zero. The layout test reads the sample's bytes at literal offsets, and the
// file test places the same bytes in front of, behind or without other data. The magic test builds
// its own trailers, in which only the magic field is filled.
OneClickTrailer Sample() {
    OneClickTrailer t{};
    t.pitOffset = 2101;
    t.pitSize = 292;
    t.repartition = 1;
    t.package0 = {1000, 1024, 1, "fw.tar"};
    t.transferParamB = -2;
    t.transferParamA = 0x11;
    t.package2 = {2024, 77, 3, "fw2.tar.md5"};
    t.extraEndRequest = 1;
    t.SetMagic();
    return t;
}

TEST(OneClickTrailerBytes, FieldsSitAtTheirFileOffsets) {
    const Bytes b = ToBytes(Sample());
    // A package slot takes 76 bytes (two words, a 16-bit kind, a 66-byte name), so the slots start
    // at 12, 96 and 172. The two transfer parameters sit between slots 0 and 1, with B at 88
    // before A at 92.
    const struct {
        size_t at;
        int32_t value;
    } words[] = {{0, 2101},  {4, 292}, {8, 1},   {12, 1000},  {16, 1024}, {88, -2},
                 {92, 0x11}, {96, 0},  {100, 0}, {172, 2024}, {176, 77},  {348, 1}};
    for (const auto& w : words)
        EXPECT_EQ(kavo::bytes::LoadLe32Signed(b.data() + w.at), w.value) << "offset " << w.at;
    EXPECT_EQ(kavo::bytes::LoadLe16(b.data() + 20), 1);  // slot 0 kind
    EXPECT_EQ(kavo::bytes::LoadLe16(b.data() + 180), 3); // slot 2 kind
    // The lengths 7 and 12 include the NUL, so the end of each name is checked too.
    EXPECT_EQ(std::memcmp(b.data() + 22, "fw.tar\0", 7), 0);
    EXPECT_EQ(std::memcmp(b.data() + 182, "fw2.tar.md5\0", 12), 0);
    const std::u16string magic = u"Kavo3 One Click Download";
    // Runs one step past the text to check the NUL, which lies at 284 + 2 * 24 = 332.
    for (size_t i = 0; i <= magic.size(); ++i)
        EXPECT_EQ(kavo::bytes::LoadLe16(b.data() + 284 + 2 * i), i < magic.size() ? magic[i] : 0)
            << "unit " << i;
    // Slot 2 ends at 172 + 76 = 248 and the magic starts at 284; the gap between them must be
    // written as zero.
    for (size_t i = 248; i < 284; ++i)
        EXPECT_EQ(b[i], 0) << "reserved byte " << i;
    const OneClickTrailer back = FromBytes(b);
    EXPECT_EQ(std::memcmp(&back, b.data(), sizeof back), 0);
}

TEST(OneClickTrailerBytes, ReadFromTheEndOfAFile) {
    const Bytes trailer = ToBytes(Sample());
    const std::string body(5000, 'x');
    struct Case {
        const char* what;
        std::string file;
        bool oneClick;
    };
    // With one byte behind the trailer the file has 5353 bytes and reading starts at 5001 instead
    // of 5000. Every field is then shifted by one byte and the magic no longer matches. The short
    // file has 351 bytes, one too few.
    const Case cases[] = {
        {"behind a body", body + std::string(trailer.begin(), trailer.end()), true},
        {"trailer only", std::string(trailer.begin(), trailer.end()), true},
        {"one byte behind it", body + std::string(trailer.begin(), trailer.end()) + "z", false},
        {"shorter than a trailer", std::string(trailer.begin() + 1, trailer.end()), false},
        {"empty", std::string(), false},
    };
    for (const auto& c : cases) {
        kavo::io::CMemorySource source(c.file.data(), c.file.size());
        const OneClickTrailer read = ReadTrailer(source, c.file.size());
        EXPECT_EQ(read.HasMagic(), c.oneClick) << c.what;
        if (c.oneClick) {
            EXPECT_EQ(read.pitOffset, 2101) << c.what;
            EXPECT_STREQ(read.PackageSlot(2)->name, "fw2.tar.md5") << c.what;
        }
        // A file that is too short must give an all-zero trailer, not one partly filled from the
        // bytes it has.
        if (c.file.size() < ONE_CLICK_TRAILER_SIZE) {
            const Bytes zero{};
            EXPECT_EQ(std::memcmp(&read, zero.data(), sizeof read), 0) << c.what;
        }
    }
}

TEST(OneClickTrailerMagic, OnlyTheExactTextUpToItsNul) {
    const std::u16string text = u"Kavo3 One Click Download";
    struct Case {
        const char* what;
        std::u16string field; // the field's first units; the rest is zero
        bool magic;
    };
    // "longer" has '!' where the NUL belongs, and "shorter" has a NUL where the text goes on with
    // a space; both differ from the magic at that unit.
    const Case cases[] = {
        {"exact", text, true},
        {"garbage behind the NUL", text + std::u16string(1, 0) + u"AAAA", true},
        {"no NUL in the field", text + std::u16string(ONE_CLICK_MAGIC_UNITS - text.size(), u'A'),
         false},
        {"lower case", u"kavo3 one click download", false},
        {"longer", text + u"!", false},
        {"shorter", u"Kavo3 One Click", false},
        {"empty", u"", false},
    };
    for (const auto& c : cases) {
        // Stops the test before the copy below could run past the magic field.
        ASSERT_LE(c.field.size(), size_t{ONE_CLICK_MAGIC_UNITS}) << c.what;
        OneClickTrailer t{};
        std::memcpy(t.magic, c.field.data(), c.field.size() * sizeof(char16_t));
        EXPECT_EQ(t.HasMagic(), c.magic) << c.what;
    }
}

} // namespace
