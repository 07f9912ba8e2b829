// `kavo-flash list` and the library read every package alike: the members the engine's analysis
// records, their offsets and sizes, and the MD5 verdict, for packages made by the system's tar
// and md5sum. Both read through the same format readers, so whatever rule those follow, the two
// must never disagree.
#include "package_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/download_engine.h"
#include "engine/package_fixtures.h"
#include "text.h"

namespace kavoflash {
namespace {

using packagetest::TempDir;

struct AgreementCase {
    const char* what;
    // Makes the package in dir; returns its file name.
    std::function<std::string(const TempDir& dir)> make;
    // What the library does with it: accepts it, refuses its MD5 line (code 6), or refuses a
    // member's name (code 1).
    enum { Accepted, Md5Mismatch, NameRefused } library;
};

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
    return {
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
        // md5sum writes the name in bytes, the library counts it in wide characters: the two
        // disagree about where the MD5 line starts, and kavo-flash must say what the library does.
        {"md5 package with a non-ASCII name",
         [](const TempDir& d) { return Md5Of(d, "f\xc3\xa4rmware.tar", {"zImage"}); },
         AgreementCase::Md5Mismatch},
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
        }
        // Every record of the library is the member of the listing at the same place.
        const FileList& records = engine.fileLists[0];
        if (c.library == AgreementCase::Accepted) {
            EXPECT_EQ(listing.members.size(), records.size());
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
