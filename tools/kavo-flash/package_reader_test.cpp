// Tests of the package reader: tar members as the library finds them, raw images, MD5 packages.
#include "package_reader.h"

#include "format/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace kavoflash {
namespace {

struct Member {
    std::string name;
    size_t size;
};

std::string Tar(const std::vector<Member>& members) {
    std::string out;
    for (const auto& m : members) {
        // Only the name and the size are filled in. Mode, magic and checksum stay zero, so these
        // tests also rely on the readers accepting such headers.
        std::string header(512, '\0');
        std::memcpy(header.data(), m.name.data(), std::min<size_t>(100, m.name.size()));
        char size[13];
        // Eleven octal digits and the terminating NUL fill the 12-byte field: 700 becomes
        // "00000001274". The NUL is copied too, because a size field needs it.
        std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(m.size));
        std::memcpy(&header[124], size, 12);
        out += header;
        std::string data(m.size, 'd');
        // Rounds the data up to whole 512-byte blocks: 0 stays 0, 1 gives 512, 512 stays 512 and
        // 700 gives 1024.
        data.resize((m.size + 511) / 512 * 512, '\0');
        out += data;
    }
    // Two zero blocks end the archive; a header whose first byte is 0 stops the walk.
    out += std::string(1024, '\0');
    return out;
}

class PackageReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
        // characters.
        char templ[] = "/tmp/kavo-flash-pkg.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // The files go first because rmdir removes only an empty directory. A path written several
        // times is listed several times; the later removals fail and are ignored.
        for (const auto& f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the contents are on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }
    // An MD5 package as md5sum makes it: the archive, then "<digest>  <archive name>\n".
    std::string Md5Package(const std::string& name, std::string archive, bool lowerCase,
                           int damageAt = -1) {
        // Taken before the damage is applied, so a damaged archive carries the digest of the
        // intact one and must fail the check.
        std::string digest = CMD5::DigestHex(archive.data(), archive.size());
        if (lowerCase)
            for (auto& c : digest)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (damageAt >= 0)
            archive[static_cast<size_t>(damageAt)] ^= 0x01;
        // Drops ".md5", so the name must end in it: "fw.tar.md5" gives "fw.tar".
        std::string archiveName = name.substr(0, name.size() - 4);
        return Write(name, archive + digest + "  " + archiveName + "\n");
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(PackageReaderTest, KindComesFromTheLastThreeLetters) {
    // Covers upper case, a name without a dot ("imagebin") and one shorter than three letters
    // ("ta").
    struct Case {
        std::string path;
        PackageKind kind;
    } cases[] = {{"a.tar", PackageKind::Tar},     {"A.TAR", PackageKind::Tar},
                 {"x.tar.md5", PackageKind::Md5}, {"modem.BIN", PackageKind::Raw},
                 {"imagebin", PackageKind::Raw},  {"fw.zip", PackageKind::Unknown},
                 {"ta", PackageKind::Unknown}};
    for (const auto& c : cases)
        EXPECT_EQ(PackageKindFromPath(c.path), c.kind) << c.path;
}

TEST_F(PackageReaderTest, TarMembersHaveTheLibrarysOffsets) {
    std::string path = Write("fw.tar", Tar({{"zero", 0}, {"one", 1}, {"block", 512}}));
    PackageListing l;
    std::string error;
    ASSERT_TRUE(ListPackage(path, l, error)) << error;
    ASSERT_EQ(l.members.size(), 3u);
    // "zero" has its header at 0 and no data, so the next header is at 512 and the data of "one"
    // at 1024. That fills one block, which puts the header of "block" at 1536 and its data at
    // 2048.
    const uint64_t offsets[] = {512, 1024, 2048};
    const uint32_t sizes[] = {0, 1, 512};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l.members[i].offset, offsets[i]) << i;
        EXPECT_EQ(l.members[i].size, sizes[i]) << i;
    }
    EXPECT_EQ(l.totalBytes, 513u);
    EXPECT_FALSE(l.md5Matches.has_value());
}

TEST_F(PackageReaderTest, RawImageIsOneMemberNamedLikeTheFile) {
    std::string path = Write("modem.bin", std::string(1000, 'm'));
    PackageListing l;
    std::string error;
    ASSERT_TRUE(ListPackage(path, l, error)) << error;
    ASSERT_EQ(l.members.size(), 1u);
    // The file was written under a temporary directory, so this also shows that the directory is
    // dropped from the name.
    EXPECT_EQ(l.members[0].name, "modem.bin");
    EXPECT_EQ(l.members[0].offset, 0u);
    EXPECT_EQ(l.members[0].size, 1000u);
}

TEST_F(PackageReaderTest, Md5PackagesAreCheckedOverTheArchiveOnly) {
    std::string archive = Tar({{"boot.img", 700}, {"system.img", 1300}});
    struct Case {
        bool lower;
        int damageAt;
        bool matches;
    } cases[] = {{false, -1, true}, {true, -1, true}, {false, 600, false}, {true, 0, false}};
    // Byte 600 lies in the data of boot.img, which starts at 512. Byte 0 is the first letter of
    // its name: 'b' becomes 'c', the header can still be read, and both members are found.
    for (const auto& c : cases) {
        std::string path = Md5Package("fw.tar.md5", archive, c.lower, c.damageAt);
        PackageListing l;
        std::string error;
        ASSERT_TRUE(ListPackage(path, l, error)) << error;
        ASSERT_TRUE(l.md5Matches.has_value());
        EXPECT_EQ(*l.md5Matches, c.matches) << "lower " << c.lower << " damage " << c.damageAt;
        // name length 10 + 31: exactly the md5sum line
        EXPECT_EQ(*l.hashedLength, l.fileSize - 41);
        // The archive has 512 + 1024 + 512 + 1536 + 1024 = 4608 bytes. The line adds 41: 32
        // digits, two spaces, the six letters of "fw.tar" and the newline.
        EXPECT_EQ(*l.hashedLength, archive.size());
        ASSERT_EQ(l.members.size(), 2u);
        EXPECT_EQ(l.members[1].name, "system.img");
        EXPECT_EQ(l.members[1].offset, 512u + 1024u + 512u);
        std::string text = FormatPackageListing(l);
        EXPECT_NE(text.find(c.matches ? "MD5 check: OK" : "MD5 check: FAILED"), std::string::npos)
            << text;
    }
}

TEST_F(PackageReaderTest, ProblemsThatStopTheListing) {
    std::string badSize = Tar({{"f", 3}});
    // All twelve bytes are octal digits, so the file still counts as a tar archive and the message
    // about the size is expected, not "not a tar archive".
    std::memset(&badSize[124], '7', 12); // 8^12 - 1: no 32-bit size
    // The start of `gzip -c` of a tar archive, and bytes with no tar number where the size is.
    std::string gzip =
        std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(1014, '\x5A');
    // Only the letters A to Z, so the size field holds neither an octal digit nor padding, and the
    // start "AHO" matches no compression magic.
    std::string noise(2048, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>('A' + (i * 7) % 26);
    // The files are written while the array is built, before the first case runs. The package
    // noise.tar.md5 has a well-formed but wrong digest; its failure comes from the walk over the
    // archive, not from the mismatch.
    struct Case {
        std::string path;
        std::string errorPart;
    } cases[] = {
        {dir_ + "/missing.tar", "cannot open"},
        {Write("fw.zip", "zip"), "none of tar, bin and md5"},
        {Write("bad.tar", badSize), "not a tar number or is 4 GiB or more"},
        // What is no tar archive at all says so, and names a compression it recognises.
        {Write("fw.tar", gzip), "not a tar archive: a gzip-compressed file (unpack it with gunzip"},
        {Write("x.tar", std::string("\xFD"
                                    "7zXZ\0",
                                    6) +
                            std::string(600, 'x')),
         "not a tar archive: an xz-compressed file"},
        {Write("noise.tar", noise), "not a tar archive: its first 512 bytes are no tar header"},
        {Write("noise.tar.md5", noise + std::string(32, 'a') + "  noise.tar\n"),
         "not a tar archive"},
        {Write("tiny.tar.md5", "short"), "shorter than its MD5 line"},
    };
    for (const auto& c : cases) {
        PackageListing l;
        std::string error;
        EXPECT_FALSE(ListPackage(c.path, l, error)) << c.path;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST_F(PackageReaderTest, WarnsAboutWhatTheLibraryCannotTakeUnchanged) {
    // Longer than the 31 characters of a record but shorter than the 100 bytes of the header's
    // name field, so the name reaches the reader uncut.
    std::string longName(40, 'n');
    std::string path = Write("w.tar", Tar({{longName, 4}}));
    PackageListing l;
    std::string error;
    ASSERT_TRUE(ListPackage(path, l, error)) << error;
    ASSERT_EQ(l.warnings.size(), 1u);
    EXPECT_NE(l.warnings[0].find("longer than 31"), std::string::npos);
}

// Member names and the bytes of the MD5 line come from the package: printed escaped.
TEST_F(PackageReaderTest, ListingEscapesThePackagesTexts) {
    const std::string archive = Tar({{"\x1b]0;owned\x07", 3}, {"a\x1b[2J", 1}});
    // The escape sequence has 4 bytes, then come 27 letters and one byte 0x9B: 32 in all, the
    // length of a digest. The line is thus found by its place although it is not hex.
    std::string line = "\x1b[2J" + std::string(27, 'f') + "\x9b  fw.tar\n";
    std::string path = Write("fw.tar.md5", archive + line);
    PackageListing l;
    std::string error;
    ASSERT_TRUE(ListPackage(path, l, error)) << error;
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].name, "\x1b]0;owned\x07"); // the listing itself keeps the bytes
    const std::string text = FormatPackageListing(l);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_NE(text.find("\\x1B]0;owned\\x07"), std::string::npos) << text;
    // The capital J survives because text that is not hex is not lowered. The doubled backslash in
    // the literal stands for the single one that is printed.
    EXPECT_NE(text.find("MD5 expected: \\x1B[2J"), std::string::npos) << text;
}

} // namespace
} // namespace kavoflash
