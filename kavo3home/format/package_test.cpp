// Tests of the package formats: kinds by path, the size field, tar headers, digests.
#include "format/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kavo::package;

// Pins down how package files are recognised and read: the kind from the last three characters of
// a path, sizes from octal tar fields, members from 512-byte headers, and digests from the text of
// an MD5 line. MakeHeader fills one raw header for the header parser, while Archive builds whole
// archives that CMemorySource feeds to WalkTar. The visitor given to the walk records what it is
// shown as Seen rows, which are then compared with the expected ones. The tests share no mutable
// state, so their order does not matter.
TEST(PackageKind, ByLastThreeCharacters) {
    const std::pair<const wchar_t*, Kind> cases[] = {
        {L"C:\\fw\\image.tar", Kind::Tar},
        {L"image.TAR", Kind::Tar},
        {L"imagetar", Kind::Tar},
        {L"C:\\fw\\image.tar.md5", Kind::Md5},
        {L"image.Md5", Kind::Md5},
        {L"modem.bin", Kind::Raw},
        {L"MODEM.BIN", Kind::Raw},
        {L"image.zip", Kind::None},
        {L"ar", Kind::None},
        {L"", Kind::None},
        {L"image.tar ", Kind::None},
        {nullptr, Kind::None},
    };
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(KindFromPath(path), kind) << (path ? path : L"(null)");
}

TEST(PackageKind, TrailerKinds) {
    EXPECT_EQ(KindFromTrailer(1), Kind::Tar);
    EXPECT_EQ(KindFromTrailer(2), Kind::Raw);
    EXPECT_EQ(KindFromTrailer(3), Kind::Md5);
    EXPECT_EQ(KindFromTrailer(0), Kind::None);
    EXPECT_EQ(KindFromTrailer(4), Kind::None);
}

TEST(PackageSizeField, OctalDigits) {
    struct Case {
        // Twelve bytes hold eleven digits and their NUL exactly. The last case fills all twelve
        // with digits, so it has no terminator and must be rejected.
        const char field[12];
        bool ok;
        uint32_t value;
    };
    // Each digit is added to eight times the value so far: 1750 gives 512 + 448 + 40 = 1000, and
    // 00170000001 gives 8^8 + 7 * 8^7 + 1 = 31457281. An empty field is accepted as 0.
    const Case cases[] = {
        {"00000001750", true, 1000},
        {"00000000000", true, 0},
        {"00000001001", true, 513},
        {"00170000001", true, 31457281},
        {"777", true, 511},
        {"", true, 0},
        // 8^11 - 1 does not fit 32 bits: the value wraps modulo 2^32.
        {"77777777777", true, 0xFFFFFFFFu},
        // Unchecked digits: '8' counts as 8.
        {"18", true, 16},
        {{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'}, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 12345;
        // The message text takes an explicit length of 12, because the unterminated case read as a
        // C string would run past the field.
        EXPECT_EQ(ParseOctalField(c.field, &v), c.ok) << std::string(c.field, 12);
        // The value is compared only on success, so the test fixes nothing about what a rejected
        // field leaves in v.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << std::string(c.field, 12);
        }
    }
}

void MakeHeader(uint8_t* h, const std::string& name, const char* size) {
    std::memset(h, 0, kTarBlock);
    // A name of 100 characters fills its field and leaves no NUL inside it.
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    // The size is copied with its NUL but never beyond the 12 bytes of the field, so eleven digits
    // fill it exactly and an empty string writes just the NUL.
    std::memcpy(h + 124, size, std::min<size_t>(std::strlen(size) + 1, 12));
}

TEST(PackageTarHeader, Statuses) {
    struct Case {
        std::string name;
        const char* size;
        HeaderStatus status;
        uint32_t parsedSize;
    };
    // The boundary lies between 31 and 32 characters: 31 and a NUL are the most that a 32-byte
    // name field can hold. A header with an empty name marks the end of the archive.
    const Case cases[] = {
        {"boot.img", "00000001750", HeaderStatus::Member, 1000},
        {"", "00000000000", HeaderStatus::End, 0},
        {std::string(31, 'n'), "00000000001", HeaderStatus::Member, 1},
        {std::string(32, 'n'), "00000000001", HeaderStatus::LongName, 1},
        {std::string(100, 'n'), "00000000001", HeaderStatus::LongName, 1},
    };
    uint8_t h[kTarBlock];
    for (const auto& c : cases) {
        MakeHeader(h, c.name, c.size);
        // A fresh member for each case keeps values parsed from the previous header from passing
        // for this one's.
        TarMember m;
        EXPECT_EQ(ParseTarHeader(h, &m), c.status) << c.name;
        if (c.status == HeaderStatus::Member) {
            EXPECT_EQ(m.name, c.name);
            EXPECT_EQ(m.size, c.parsedSize);
        }
    }
    MakeHeader(h, "boot.img", "");
    // Twelve '0' characters leave the size field without a terminator, the form ParseOctalField
    // rejects. The name is still valid, so the status must come from the size.
    std::memset(h + 124, '0', 12);
    TarMember m;
    EXPECT_EQ(ParseTarHeader(h, &m), HeaderStatus::BadSize);
}

TEST(PackageDigest, CaseInsensitiveOverThirtyTwoCharacters) {
    const char* upper = "D41D8CD98F00B204E9800998ECF8427E";
    EXPECT_TRUE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_TRUE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427e  image.tar\n"));
    // The two mismatches sit at the last and the first character, so a comparison that missed
    // either end would be caught.
    EXPECT_FALSE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427f"));
    EXPECT_FALSE(DigestsEqual(upper, "e41d8cd98f00b204e9800998ecf8427e"));
    // The argument is the length of the .md5 name. Its 13 characters less the 4 of the ending
    // leave 9, and 32 digest characters, two spaces, those 9 and a newline make 44.
    EXPECT_EQ(Md5LineLength(13), 44u); // image.tar.md5
}

TEST(PackageKind, NarrowNamesFollowTheSameRule) {
    // The ending is compared as bytes and needs no dot, so imagebin is Raw. The name with the
    // two-byte letter ends in the bytes c3 a4 72, which are not the letters of tar.
    const std::pair<const char*, Kind> cases[] = {
        {"fw/image.tar", Kind::Tar},  {"image.TAR", Kind::Tar},
        {"image.tar.md5", Kind::Md5}, {"modem.Bin", Kind::Raw},
        {"imagebin", Kind::Raw},      {"image.zip", Kind::None},
        {"ar", Kind::None},           {"", Kind::None},
        {"image.tar ", Kind::None},   {"t\xc3\xa4r", Kind::None},
        {"\xc3\xa4.tar", Kind::Tar}, // UTF-8 before the ending
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(KindFromName(name), kind) << name;
}

TEST(PackageSizeField, OctalValueOfAGivenNumberOfDigits) {
    EXPECT_EQ(OctalValue("1750", 4), 1000u);
    // Reading stops at the given count, not at the end of the text: 1 * 8 + 7 = 15.
    EXPECT_EQ(OctalValue("1750", 2), 15u);
    EXPECT_EQ(OctalValue("", 0), 0u);
    // Unchecked: a space counts as ' ' - '0' (wrapping), as the library always read it.
    EXPECT_EQ(OctalValue(" ", 1), 0xFFFFFFF0u);
    EXPECT_EQ(OctalValue("000000000010", 12), 8u);
}

// A tar archive in memory: each member's header (name, octal size) and its data padded to whole
// blocks, then the end-of-archive block.
struct Member {
    std::string name;
    uint32_t size;
};
// Only the name and size fields are filled. The other header bytes, the checksum among them, stay
// zero, so the walk must not depend on them.
std::string Archive(const std::vector<Member>& members, bool endBlock = true) {
    std::string out;
    for (const auto& m : members) {
        std::string header(kTarBlock, '\0');
        std::memcpy(header.data(), m.name.data(), std::min<size_t>(100, m.name.size()));
        char size[13];
        // Eleven octal digits hold any uint32_t (the largest is 37777777777), so text and NUL are
        // exactly the 12 bytes copied into the field.
        std::snprintf(size, sizeof size, "%011o", m.size);
        std::memcpy(&header[124], size, 12);
        out += header;
        std::string data(m.size, 'd');
        // Zero padding puts the next header on a block boundary: 1 byte grows to 512 and 600 to
        // 1024, while an empty member gets no data block.
        data.resize(size_t(PaddedSize(m.size)), '\0');
        out += data;
    }
    if (endBlock)
        out += std::string(2 * kTarBlock, '\0');
    return out;
}

// One visit of the walk. The offset is where the member's data starts, not its header, and the
// name is kept as a string of its own so that the row outlives the visit.
struct Seen {
    HeaderStatus status;
    std::string name;
    uint32_t size;
    uint64_t offset;
};

TEST(PackageTarWalk, MembersOffsetsAndWhereTheWalkEnds) {
    const std::string three = Archive({{"zero", 0}, {"one", 1}, {"block", 512}});
    std::string badSize = Archive({{"ok", 3}, {"bad", 3}});
    // The second header starts at 1024, behind the first header and one data block, so this is its
    // size field. Twelve digits overwrite the NUL and make the field invalid.
    std::memset(&badSize[1024 + 124], '7', 12);
    std::string longName = Archive({{std::string(40, 'n'), 4}, {"after", 2}});
    struct Case {
        const char* what;
        std::string archive;
        uint64_t end;
        bool stopAtProblems; // the visitor refuses BadSize and LongName, as the engine does
        bool ended;
        std::vector<Seen> seen;
    };
    // In the three-member archive the headers lie at 0, 512 and 1536. A bound of 1025 still lets
    // the header at 512 be read, and the walk ends because the next one, at 1536, is past it. The
    // end block is not shown to the visitor, so an empty archive yields no rows and still counts
    // as ended.
    const Case cases[] = {
        {"three members",
         three,
         three.size(),
         true,
         true,
         {{HeaderStatus::Member, "zero", 0, 512},
          {HeaderStatus::Member, "one", 1, 1024},
          {HeaderStatus::Member, "block", 512, 2048}}},
        // The end bound is checked after each member: the next header at or past it ends.
        {"bound at the second header",
         three,
         512,
         true,
         true,
         {{HeaderStatus::Member, "zero", 0, 512}}},
        {"bound inside the second member",
         three,
         1025,
         true,
         true,
         {{HeaderStatus::Member, "zero", 0, 512}, {HeaderStatus::Member, "one", 1, 1024}}},
        // Without the end block the walk runs into the end of the data, which reads as zeros.
        {"no end block",
         Archive({{"a", 600}}, false),
         1u << 20,
         true,
         true,
         {{HeaderStatus::Member, "a", 600, 512}}},
        {"empty archive", Archive({}), 1024, true, true, {}},
        {"bad size field",
         badSize,
         badSize.size(),
         true,
         false,
         {{HeaderStatus::Member, "ok", 3, 512}, {HeaderStatus::BadSize, "bad", 0, 1536}}},
        {"long name refused",
         longName,
         longName.size(),
         true,
         false,
         {{HeaderStatus::LongName, std::string(40, 'n'), 4, 512}}},
        {"long name passed on",
         longName,
         longName.size(),
         false,
         true,
         {{HeaderStatus::LongName, std::string(40, 'n'), 4, 512},
          {HeaderStatus::Member, "after", 2, 1536}}},
    };
    for (const auto& c : cases) {
        kavo::io::CMemorySource source(c.archive.data(), c.archive.size());
        std::vector<Seen> seen;
        const bool ended = WalkTar(source, c.end, [&](HeaderStatus status, const TarMember& m) {
            seen.push_back({status, m.name, m.size, m.offset});
            // Returning false stops the walk and makes WalkTar return false. Accepting a long name
            // lets the walk step over its data by the parsed size and reach the next header.
            return status == HeaderStatus::Member || !c.stopAtProblems;
        });
        EXPECT_EQ(ended, c.ended) << c.what;
        // The counts must agree before the loop, which indexes both lists by the same i.
        ASSERT_EQ(seen.size(), c.seen.size()) << c.what;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].status, c.seen[i].status) << c.what << " member " << i;
            EXPECT_EQ(seen[i].name, c.seen[i].name) << c.what << " member " << i;
            EXPECT_EQ(seen[i].size, c.seen[i].size) << c.what << " member " << i;
            EXPECT_EQ(seen[i].offset, c.seen[i].offset) << c.what << " member " << i;
        }
    }
}

TEST(PackageTarWalk, AShortHeaderReadsAsZerosAndItsDataStartsWhereTheDataEnded) {
    // 130 bytes of a header, then nothing: the member is found (its size field ends in the
    // missing part), and its data offset is the position the source reached.
    std::string archive(130, '\0');
    std::memcpy(&archive[0], "cut", 3);
    // These six digits are bytes 124 to 129, the last ones present. The zeros read for the missing
    // rest terminate the field, so the size is 1.
    std::memcpy(&archive[124], "000001", 6);
    kavo::io::CMemorySource source(archive.data(), archive.size());
    std::vector<Seen> seen;
    // The bound lies far beyond the data, so it is the next header, read as zeros, that ends the
    // walk with true.
    EXPECT_TRUE(WalkTar(source, 1u << 20, [&](HeaderStatus status, const TarMember& m) {
        seen.push_back({status, m.name, m.size, m.offset});
        return true;
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "cut");
    EXPECT_EQ(seen[0].size, 1u);
    EXPECT_EQ(seen[0].offset, 130u);
}

TEST(PackageDigest, ExpectedDigestIsTheNext32BytesAndAShortOneNeverMatches) {
    const std::string digest = "d41d8cd98f00b204e9800998ecf8427e";
    const std::string line = digest + "  image.tar\n";
    kavo::io::CMemorySource whole(line.data(), line.size());
    const std::string expected = ReadExpectedDigest(whole);
    EXPECT_EQ(expected, digest);
    // Only the digest is consumed, and the source now stands at the spaces before the file name.
    EXPECT_EQ(whole.Position(), 32u);
    EXPECT_TRUE(DigestsEqual("D41D8CD98F00B204E9800998ECF8427E", expected));

    // With one character missing, ReadExpectedDigest returns the 31 it finds, and it is
    // DigestsEqual that turns the short text down.
    kavo::io::CMemorySource cut(digest.data(), 31);
    const std::string shortDigest = ReadExpectedDigest(cut);
    EXPECT_EQ(shortDigest, digest.substr(0, 31));
    EXPECT_FALSE(DigestsEqual("D41D8CD98F00B204E9800998ECF8427E", shortDigest));
    // Bytes beyond the 32nd are never compared; a NUL inside them counts.
    EXPECT_FALSE(DigestsEqual("D41D8CD98F00B204E9800998ECF8427E",
                              std::string_view("d41d8cd98f00b204\0e9800998ecf8427e", 33)));
}

} // namespace
