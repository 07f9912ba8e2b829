// `kavo-flash list` and the library read every package alike: the members the engine's analysis
// records, their offsets and sizes, and the MD5 verdict, for packages made by the system's tar
// and md5sum. Both read through the same format readers, so whatever rule those follow, the two
// must never disagree.
#include "package_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/download_engine.h"
#include "engine/package_fixtures.h"
#include "format/md5.h"
#include "text.h"

namespace kavoflash {
namespace {

using packagetest::TempDir;

struct AgreementCase {
    const char* what;
    // Makes the package in dir; returns its file name.
    std::function<std::string(const TempDir& dir)> make;
    // What the library does with it: accepts it, refuses its MD5 line (code 6), refuses a
    // member's name (code 1), or refuses a member that runs past the archive (code 1).
    enum { Accepted, Md5Mismatch, NameRefused, PastEnd } library;
    // The members both must find, when given (no extended header is ever one of them).
    std::vector<std::string> names = {};
};

using Maker = TempDir::Maker;

// Members every maker's archive holds: empty, short, several blocks, and a non-ASCII name (which
// pax writers put in an extended header).
const std::vector<std::string> kMakerMembers = {"boot.img", "empty.img", "system.img",
                                                "b\xc3\xb6\xc3\xb6t.img"};

std::string MakerArchive(const TempDir& d, Maker maker, const std::string& archive,
                         const std::vector<std::string>& members) {
    for (size_t i = 0; i < members.size(); ++i)
        d.Write(members[i], packagetest::Pattern(i == 1 ? 0 : 3000 * i + 7, uint32_t(i + 9)));
    return d.TarWith(maker, archive, members) ? archive : std::string();
}

// The MD5 line md5sum writes for an archive whose name is given as a path.
std::string WithMd5Line(const TempDir& d, const std::string& archive, const std::string& lineName,
                        const std::string& package) {
    std::string bytes = d.Read(archive);
    std::string digest = CMD5::DigestHex(bytes.data(), bytes.size());
    for (char& c : digest)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    d.Write(package, bytes + digest + "  " + lineName + "\n");
    return package;
}

std::string Md5Of(const TempDir& dir, const std::string& archive,
                  const std::vector<std::string>& members, int damageAt = -1) {
    for (size_t i = 0; i < members.size(); ++i)
        dir.Write(members[i], packagetest::Pattern(700 * i + 3, uint32_t(i + 1)));
    if (!dir.Tar(archive, members))
        return {};
    const std::string package = dir.Md5Package(archive);
    if (damageAt >= 0) {
        std::string bytes = dir.Read(package);
        bytes[size_t(damageAt)] = char(bytes[size_t(damageAt)] ^ 1);
        dir.Write(package, bytes);
    }
    return package;
}

std::vector<AgreementCase> Cases() {
    std::vector<AgreementCase> cases = {
        {"tar",
         [](const TempDir& d) {
             d.Write("empty.bin", "");
             d.Write("one.bin", "x");
             d.Write("big.bin", packagetest::Pattern(131073, 2));
             d.Tar("fw.tar", {"empty.bin", "one.bin", "big.bin"});
             return std::string("fw.tar");
         },
         AgreementCase::Accepted},
        {"raw image",
         [](const TempDir& d) {
             d.Write("modem.BIN", packagetest::Pattern(1000, 4));
             return std::string("modem.BIN");
         },
         AgreementCase::Accepted},
        {"md5 package",
         [](const TempDir& d) {
             return Md5Of(d, "image.tar", {"zImage", "system.img"});
         },
         AgreementCase::Accepted},
        {"damaged md5 package",
         [](const TempDir& d) {
             return Md5Of(d, "image.tar", {"zImage", "system.img"}, 600);
         },
         AgreementCase::Md5Mismatch},
        // md5sum writes the name in bytes, the library counts it in wide characters: the line is
        // found by its shape all the same.
        {"md5 package with a non-ASCII name",
         [](const TempDir& d) { return Md5Of(d, "f\xc3\xa4rmware.tar", {"zImage"}); },
         AgreementCase::Accepted},
        {"md5 package renamed after md5sum",
         [](const TempDir& d) {
             const std::string package = Md5Of(d, "image.tar", {"zImage", "system.img"});
             d.Write("renamed-build.tar.md5", d.Read(package));
             return std::string("renamed-build.tar.md5");
         },
         AgreementCase::Accepted,
         {"zImage", "system.img"}},
        {"md5 line holding a path, binary mark",
         [](const TempDir& d) {
             d.Write("zImage", packagetest::Pattern(900, 3));
             d.Tar("image.tar", {"zImage"});
             std::string p = WithMd5Line(d, "image.tar", "out/build/image.tar", "image.tar.md5");
             std::string bytes = d.Read(p);
             bytes[bytes.size() - 21] = '*'; // "  out/..." -> " *out/..."
             d.Write(p, bytes);
             return p;
         },
         AgreementCase::Accepted,
         {"zImage"}},
        {"tar cut inside its last member",
         [](const TempDir& d) {
             d.Write("boot.img", packagetest::Pattern(600, 3));
             d.Write("system.img", packagetest::Pattern(5000, 4));
             d.Tar("full.tar", {"boot.img", "system.img"});
             d.Write("cut.tar", d.Read("full.tar").substr(0, 1536 + 512 + 3000));
             return std::string("cut.tar");
         },
         AgreementCase::PastEnd},
        // The last member claims 36 bytes more than the archive holds: they are the MD5 line's.
        {"md5 package whose last member runs into its MD5 line",
         [](const TempDir& d) {
             d.Write("boot.img", packagetest::Pattern(1024, 5));
             std::string tar;
             tar.resize(512, '\0');
             std::memcpy(&tar[0], "boot.img", 8);
             std::memcpy(&tar[124], "00000002044", 12); // 1024 + 36
             tar += d.Read("boot.img");
             d.Write("claim.tar", tar);
             return d.Md5Package("claim.tar");
         },
         AgreementCase::PastEnd},
        {"member name too long for a record",
         [](const TempDir& d) {
             d.Write("a.img", "aaaa");
             d.Write(std::string(40, 'n'), "nn");
             d.Write("c.img", "c");
             d.Tar("long.tar", {"a.img", std::string(40, 'n'), "c.img"});
             return std::string("long.tar");
         },
         AgreementCase::NameRefused},
    };
    const std::pair<Maker, const char*> makers[] = {{Maker::GnuTar, "GNU tar"},
                                                    {Maker::GnuPax, "GNU tar, pax format"},
                                                    {Maker::Bsdtar, "bsdtar"},
                                                    {Maker::PythonPax, "Python tarfile, pax"},
                                                    {Maker::PythonGnu, "Python tarfile, GNU"}};
    for (const auto& [maker, what] : makers) {
        const Maker m = maker;
        cases.push_back(
            {what, [m](const TempDir& d) { return MakerArchive(d, m, "fw.tar", kMakerMembers); },
             AgreementCase::Accepted, kMakerMembers});
        cases.push_back({what,
                         [m](const TempDir& d) {
                             if (MakerArchive(d, m, "fw.tar", kMakerMembers).empty())
                                 return std::string();
                             return d.Md5Package("fw.tar");
                         },
                         AgreementCase::Accepted, kMakerMembers});
        // A name longer than the header's 100 bytes goes into an extended header: found whole,
        // and refused as too long.
        cases.push_back(
            {what,
             [m](const TempDir& d) {
                 return MakerArchive(d, m, "long.tar", {"a.img", std::string(120, 'n')});
             },
             AgreementCase::NameRefused});
    }
    return cases;
}

TEST(PackageAgreement, ListingAndLibraryReadPackagesAlike) {
    for (const AgreementCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = c.make(dir);
        ASSERT_FALSE(name.empty());
        const std::string path = dir.Path(name);

        kavotest::HostWindow host;
        CDownloadEngine engine(host.Handle(), 5);
        engine.options.pathSet[0] = 1;
        const std::wstring wide = Utf8ToWide(path);
        ASSERT_LT(wide.size(), size_t{KAVO_PATH_UNITS});
        std::wcsncpy(engine.options.paths[0], wide.c_str(), KAVO_PATH_UNITS - 1);
        const bool analysed = engine.StepAnalyzeFiles();
        const auto errors = packagetest::WithId(host.Messages(), DLMSG_ERROR);

        PackageListing listing;
        std::string error;
        ASSERT_TRUE(ListPackage(path, listing, error)) << error;

        switch (c.library) {
        case AgreementCase::Accepted:
            ASSERT_TRUE(analysed);
            EXPECT_TRUE(errors.empty());
            EXPECT_TRUE(!listing.md5Matches || *listing.md5Matches);
            EXPECT_TRUE(listing.warnings.empty());
            EXPECT_EQ(listing.totalBytes, engine.totalBytes);
            break;
        case AgreementCase::Md5Mismatch:
            ASSERT_FALSE(analysed);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].lParam, DLERR_MD5_MISMATCH);
            ASSERT_TRUE(listing.md5Matches.has_value());
            EXPECT_FALSE(*listing.md5Matches);
            continue; // the library lists no members behind a failed check
        case AgreementCase::NameRefused:
            ASSERT_FALSE(analysed);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].lParam, DLERR_FILE_OPEN);
            // The listing goes on, but warns about the very member the library stopped at.
            ASSERT_GT(listing.members.size(), engine.fileLists[0].size());
            ASSERT_FALSE(listing.warnings.empty());
            EXPECT_EQ(listing.warnings[0], "member name longer than 31 characters: " +
                                               listing.members[engine.fileLists[0].size()].name);
            break;
        case AgreementCase::PastEnd:
            ASSERT_FALSE(analysed);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].lParam, DLERR_FILE_OPEN);
            EXPECT_NE(errors[0].text.find(L"runs past the end of the archive"), std::wstring::npos);
            ASSERT_GT(listing.members.size(), engine.fileLists[0].size());
            ASSERT_FALSE(listing.warnings.empty());
            EXPECT_EQ(listing.warnings[0], "member " +
                                               listing.members[engine.fileLists[0].size()].name +
                                               " runs past the end of the archive");
            EXPECT_TRUE(!listing.md5Matches || *listing.md5Matches);
            break;
        }
        // Every record of the library is the member of the listing at the same place.
        const FileList& records = engine.fileLists[0];
        if (c.library == AgreementCase::Accepted) {
            EXPECT_EQ(listing.members.size(), records.size());
        }
        if (!c.names.empty()) {
            ASSERT_EQ(records.size(), c.names.size());
            for (size_t i = 0; i < records.size(); ++i)
                EXPECT_EQ(records[i]->fileName, c.names[i]) << "member " << i;
        }
        for (size_t i = 0; i < records.size() && i < listing.members.size(); ++i) {
            EXPECT_EQ(listing.members[i].name, records[i]->fileName) << "member " << i;
            EXPECT_EQ(listing.members[i].offset, records[i]->dataOffset) << "member " << i;
            EXPECT_EQ(listing.members[i].size, records[i]->dataSize) << "member " << i;
        }
    }
}

} // namespace
} // namespace kavoflash
