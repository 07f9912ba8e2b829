// Tests of the package formats: kinds by path, the size field, tar headers, digests.
#include "format/md5.h"
#include "format/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kavo::package;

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
        const char field[12];
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"00000001750", true, 1000},
        {"00000000000", true, 0},
        {"00000001001", true, 513},
        {"00170000001", true, 31457281},
        {"777", true, 511},
        {"", true, 0},
        // 8^11 - 1 does not fit 32 bits: a member that large could not be sent whole.
        {"77777777777", false, 0},
        {"37777777777", true, 0xFFFFFFFFu},
        // Not an octal digit.
        {"18", false, 0},
        {"0000000x750", false, 0},
        // Twelve digits and no terminator, as GNU tar writes large sizes.
        {{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'}, true, 1},
        // bsdtar ends the digits with a space; old tars pad with leading spaces.
        {"0000001750 ", true, 1000},
        {{'0', '0', '0', '0', '0', '0', '0', '1', '7', '5', '0', ' '}, true, 1000},
        {"      1750 ", true, 1000},
        {"   1750", true, 1000},
        {"1750 77", true, 1000},
        {"           ", true, 0},
        // Base-256, GNU tar's form for sizes beyond the octal digits.
        {{char(0x80), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, char(0xE8)}, true, 1000},
        {{char(0x80), 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, false, 0},
        {{char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
          char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF)},
         false,
         0},
    };
    for (const auto& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(ParseOctalField(c.field, &v), c.ok) << std::string(c.field, 12);
        if (c.ok) {
            EXPECT_EQ(v, c.value) << std::string(c.field, 12);
        }
    }
}

void MakeHeader(uint8_t* h, const std::string& name, const char* size) {
    std::memset(h, 0, kTarBlock);
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(h + 124, size, std::min<size_t>(std::strlen(size) + 1, 12));
}

TEST(PackageTarHeader, Statuses) {
    struct Case {
        std::string name;
        const char* size;
        HeaderStatus status;
        uint32_t parsedSize;
    };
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
        TarMember m;
        EXPECT_EQ(ParseTarHeader(h, &m), c.status) << c.name;
        if (c.status == HeaderStatus::Member) {
            EXPECT_EQ(m.name, c.name);
            EXPECT_EQ(m.size, c.parsedSize);
        }
    }
    MakeHeader(h, "boot.img", "");
    std::memcpy(h + 124, "0000000x750", 12);
    TarMember m;
    EXPECT_EQ(ParseTarHeader(h, &m), HeaderStatus::BadSize);
    // A POSIX ustar prefix goes in front of the name.
    MakeHeader(h, "boot.img", "00000000001");
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    std::memcpy(h + 345, "fw", 2);
    EXPECT_EQ(ParseTarHeader(h, &m), HeaderStatus::Member);
    EXPECT_EQ(m.name, "fw/boot.img");
    // GNU tar's magic has no prefix field: those bytes are not a name.
    MakeHeader(h, "boot.img", "00000000001");
    std::memcpy(h + 257, "ustar  \0", 8);
    std::memcpy(h + 345, "fw", 2);
    EXPECT_EQ(ParseTarHeader(h, &m), HeaderStatus::Member);
    EXPECT_EQ(m.name, "boot.img");
}

TEST(PackageDigest, CaseInsensitiveOverThirtyTwoCharacters) {
    const char* upper = "D41D8CD98F00B204E9800998ECF8427E";
    EXPECT_TRUE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_TRUE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427e  image.tar\n"));
    EXPECT_FALSE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427f"));
    EXPECT_FALSE(DigestsEqual(upper, "e41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(Md5LineLength(13), 44u); // image.tar.md5
}

TEST(PackageKind, NarrowNamesFollowTheSameRule) {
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
std::string Archive(const std::vector<Member>& members, bool endBlock = true) {
    std::string out;
    for (const auto& m : members) {
        std::string header(kTarBlock, '\0');
        std::memcpy(header.data(), m.name.data(), std::min<size_t>(100, m.name.size()));
        char size[13];
        std::snprintf(size, sizeof size, "%011o", m.size);
        std::memcpy(&header[124], size, 12);
        out += header;
        std::string data(m.size, 'd');
        data.resize(size_t(PaddedSize(m.size)), '\0');
        out += data;
    }
    if (endBlock)
        out += std::string(2 * kTarBlock, '\0');
    return out;
}

struct Seen {
    HeaderStatus status;
    std::string name;
    uint32_t size;
    uint64_t offset;
};

TEST(PackageTarWalk, MembersOffsetsAndWhereTheWalkEnds) {
    const std::string three = Archive({{"zero", 0}, {"one", 1}, {"block", 512}});
    std::string badSize = Archive({{"ok", 3}, {"bad", 3}});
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
            return status == HeaderStatus::Member || !c.stopAtProblems;
        });
        EXPECT_EQ(ended, c.ended) << c.what;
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
    std::memcpy(&archive[124], "000001", 6);
    kavo::io::CMemorySource source(archive.data(), archive.size());
    std::vector<Seen> seen;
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
    EXPECT_EQ(whole.Position(), 32u);
    EXPECT_TRUE(DigestsEqual("D41D8CD98F00B204E9800998ECF8427E", expected));

    kavo::io::CMemorySource cut(digest.data(), 31);
    const std::string shortDigest = ReadExpectedDigest(cut);
    EXPECT_EQ(shortDigest, digest.substr(0, 31));
    EXPECT_FALSE(DigestsEqual("D41D8CD98F00B204E9800998ECF8427E", shortDigest));
    // Bytes beyond the 32nd are never compared; a NUL inside them counts.
    EXPECT_FALSE(DigestsEqual("D41D8CD98F00B204E9800998ECF8427E",
                              std::string_view("d41d8cd98f00b204\0e9800998ecf8427e", 33)));
}

} // namespace

namespace kavo::package {
namespace {

// A header block of the given type with a name and data (padded to whole blocks).
std::string Entry(const std::string& name, const std::string& data, char type = '0',
                  const char* size = nullptr) {
    std::string header(kTarBlock, '\0');
    std::memcpy(header.data(), name.data(), std::min<size_t>(100, name.size()));
    char field[13];
    std::snprintf(field, sizeof field, "%011o", unsigned(data.size()));
    std::memcpy(&header[124], size ? size : field, 12);
    header[156] = type;
    std::string padded = data;
    padded.resize(size_t(PaddedSize(uint32_t(data.size()))), '\0');
    return header + padded;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

TEST(PackageTarWalk, ExtendedHeadersDescribeTheNextMemberAndAreNoneThemselves) {
    const std::string longName(120, 'n');
    const std::string endBlocks(2 * kTarBlock, '\0');
    struct Case {
        const char* what;
        std::string archive;
        std::vector<Seen> seen;
    };
    const Case cases[] = {
        {"GNU long name",
         Entry("././@LongLink", longName + '\0', 'L') + Entry("short", "abc") + endBlocks,
         {{HeaderStatus::LongName, longName, 3, 1536}}},
        {"pax path and size",
         Entry("PaxHeaders/x", PaxRecord("path", "b\xc3\xb6t.img") + PaxRecord("size", "5"), 'x') +
             Entry("bot.img", "12345", '0', "           ") + endBlocks,
         {{HeaderStatus::Member, "b\xc3\xb6t.img", 5, 1536}}},
        {"pax global header and GNU long link skipped",
         Entry("pax_global_header", PaxRecord("comment", "made here"), 'g') +
             Entry("././@LongLink", "target", 'K') + Entry("boot.img", "ab") + endBlocks,
         {{HeaderStatus::Member, "boot.img", 2, 2560}}},
        {"pax size of 4 GiB",
         Entry("PaxHeaders/x", PaxRecord("size", "4294967296"), 'x') + Entry("big", "") + endBlocks,
         {{HeaderStatus::BadSize, "big", 0, 1536}}},
        {"malformed pax record",
         Entry("PaxHeaders/x", "99 path=x\n", 'x') + Entry("boot.img", "ab") + endBlocks,
         {{HeaderStatus::BadExtension, "PaxHeaders/x", 10, 512}}},
        {"member data past the end",
         Entry("boot.img", std::string(700, 'd')).substr(0, 512 + 600),
         {{HeaderStatus::PastEnd, "boot.img", 700, 512}}},
        {"header cut short",
         Entry("a", "x") + Entry("boot.img", "").substr(0, 300),
         {{HeaderStatus::Member, "a", 1, 512}, {HeaderStatus::PastEnd, "boot.img", 0, 1324}}},
    };
    for (const auto& c : cases) {
        kavo::io::CMemorySource source(c.archive.data(), c.archive.size());
        std::vector<Seen> seen;
        WalkTar(source, c.archive.size(), [&](HeaderStatus status, const TarMember& m) {
            seen.push_back({status, m.name, m.size, m.offset});
            return true;
        });
        ASSERT_EQ(seen.size(), c.seen.size()) << c.what;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].status, c.seen[i].status) << c.what << " member " << i;
            EXPECT_EQ(seen[i].name, c.seen[i].name) << c.what << " member " << i;
            EXPECT_EQ(seen[i].size, c.seen[i].size) << c.what << " member " << i;
            EXPECT_EQ(seen[i].offset, c.seen[i].offset) << c.what << " member " << i;
        }
    }
}

TEST(PackageMd5Line, FoundByItsShapeElseSizedByTheName) {
    const std::string archive = std::string(1000, 'a') + std::string(1048, '\0');
    const std::string digest = "3b2c8b5b8ec2f51e9ab2e3c7f8c0c5d1"; // not the archive's
    const std::string real = CMD5::DigestHex(archive.data(), archive.size());
    struct Case {
        const char* what;
        std::string line;
        size_t nameLength; // the package's own name, for the name rule
        bool found;
        uint64_t lineStart;
        bool matches;
    };
    const uint64_t at = archive.size();
    const Case cases[] = {
        {"md5sum's line", real + "  fw.tar\n", 10, true, at, true},
        {"renamed package", real + "  fw.tar\n", 30, true, at, true},
        {"a path in the line", real + "  out/fw/fw.tar\n", 10, true, at, true},
        {"binary mark", real + " *fw.tar\n", 10, true, at, true},
        {"escaped name", "\\" + real + "  f\\\\w.tar\n", 10, true, at, true},
        {"CR LF", real + "  fw.tar\r\n", 11, true, at, true},
        {"non-ASCII name in bytes", real + "  f\xc3\xa4.tar\n", 10, true, at, true},
        // No LF: only the name rule finds it, as before.
        {"no line feed", real + "  fw.tarX", 10, true, at, true},
        {"wrong digest", digest + "  fw.tar\n", 10, true, at, false},
        {"no line at all", "", 10, true, at - 41, false},
    };
    for (const auto& c : cases) {
        const std::string package = archive + c.line;
        kavo::io::CMemorySource source(package.data(), package.size());
        const Md5LinePlaces places = FindMd5Line(source, 0, package.size(), c.nameLength);
        EXPECT_EQ(places.Any(), c.found) << c.what;
        std::vector<uint8_t> buffer(package.size());
        const Md5Check check = CheckMd5Package(source, 0, places, buffer.data());
        EXPECT_EQ(check.lineStart, c.lineStart) << c.what;
        EXPECT_EQ(check.matches, c.matches) << c.what;
    }
    // Too short for any line.
    const std::string tiny = "short";
    kavo::io::CMemorySource source(tiny.data(), tiny.size());
    EXPECT_FALSE(FindMd5Line(source, 0, tiny.size(), 10).Any());
}

} // namespace
} // namespace kavo::package
