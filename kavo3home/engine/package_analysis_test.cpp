// Tests of package analysis: kinds by path, the size field, tar headers, digests.
#include "engine/package_analysis.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace kavo::package;

TEST(PackageKind, ByLastThreeCharacters) {
    const std::pair<const wchar_t*, Kind> cases[] = {
        {L"C:\\fw\\image.tar", Kind::Tar},     {L"image.TAR", Kind::Tar},
        {L"imagetar", Kind::Tar},              {L"C:\\fw\\image.tar.md5", Kind::Md5},
        {L"image.Md5", Kind::Md5},             {L"modem.bin", Kind::Raw},
        {L"MODEM.BIN", Kind::Raw},             {L"image.zip", Kind::None},
        {L"ar", Kind::None},                   {L"", Kind::None},
        {L"image.tar ", Kind::None},           {nullptr, Kind::None},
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
        // 8^11 - 1 does not fit 32 bits: the value wraps modulo 2^32.
        {"77777777777", true, 0xFFFFFFFFu},
        // Unchecked digits: '8' counts as 8.
        {"18", true, 16},
        {{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'}, false, 0},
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
    std::memset(h + 124, '0', 12);
    TarMember m;
    EXPECT_EQ(ParseTarHeader(h, &m), HeaderStatus::BadSize);
}

TEST(PackageDigest, CaseInsensitiveOverThirtyTwoCharacters) {
    const char* upper = "D41D8CD98F00B204E9800998ECF8427E";
    EXPECT_TRUE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_TRUE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427e  image.tar\n"));
    EXPECT_FALSE(DigestsEqual(upper, "d41d8cd98f00b204e9800998ecf8427f"));
    EXPECT_FALSE(DigestsEqual(upper, "e41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(Md5LineLength(13), 44u); // image.tar.md5
}

} // namespace
