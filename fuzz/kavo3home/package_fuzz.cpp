// Package analysis against outside bytes: the input's first byte picks the package's name (and
// so its kind: tar, raw image, tar with an MD5 line), the rest is the package file. The engine
// analyses it through StepAnalyzeFiles; `kavo-flash list` reads the same file. Rules: a refused
// package carries a DLMSG_ERROR, every host text ends within 128 units, and the two readers
// agree on the package (accepted or not, members, offsets, sizes, the MD5 verdict).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/download_engine.h"
#include "fuzz_support.h"
#include "package_reader.h"

namespace {

using kavofuzz::Require;

// Names users give packages: each kind, a name that md5sum writes in more bytes than it has
// characters, a raw image name too long for a record.
const char* const kNames[] = {
    "fw.tar",       "modem.bin",
    "fw.tar.md5",   "F\xc3\xa4rmware.tar.md5",
    "FIRMWARE.TAR", "a_raw_image_whose_name_is_too_long.bin",
    "renamed.md5",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string name = kNames[data[0] % kNameCount];
    const std::string path = kavofuzz::Scratch::Get().Write(name, data + 1, size - 1);

    kavofuzz::Host host;
    CDownloadEngine engine(host.Handle(), 5);
    host.Clear();
    engine.options.pathSet[0] = 1;
    const std::wstring wide = kavofuzz::Widen(path);
    Require(wide.size() < size_t(KAVO_PATH_UNITS), "scratch path too long");
    std::wcsncpy(engine.options.paths[0], wide.c_str(), KAVO_PATH_UNITS - 1);
    const bool analysed = engine.StepAnalyzeFiles();
    kavofuzz::RequireErrorOnFailure(analysed, host);
    const auto errors = host.WithId(DLMSG_ERROR);
    if (analysed)
        Require(errors.empty(), "an accepted package reported an error");
    const bool md5Refused = !errors.empty() && errors.back().lParam == DLERR_MD5_MISMATCH;

    kavoflash::PackageListing listing;
    std::string error;
    const bool listed = kavoflash::ListPackage(path, listing, error);
    const bool listingAccepts =
        listed && listing.warnings.empty() && (!listing.md5Matches || *listing.md5Matches);

    // The verdicts.
    Require(analysed == listingAccepts, "library and listing disagree on accepting the package");
    if (listing.md5Matches && !*listing.md5Matches)
        Require(md5Refused, "the listing's MD5 check failed, the library refused otherwise");
    if (md5Refused)
        Require(!listed || (listing.md5Matches && !*listing.md5Matches),
                "the library refused the MD5 line, the listing's check passed");

    // The members: the library's records are the listing's first members (all of them when the
    // package was accepted; the library stops at the member it refuses).
    const FileList& records = engine.fileLists[0];
    if (listed && !md5Refused) {
        Require(records.size() <= listing.members.size(), "library recorded more members");
        if (analysed)
            Require(records.size() == listing.members.size(), "listing has other members");
        uint64_t total = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            const kavoflash::PackageMember& m = listing.members[i];
            Require(m.name == records[i]->fileName, "a member's name differs");
            Require(m.offset == records[i]->dataOffset, "a member's offset differs");
            Require(m.size == records[i]->dataSize, "a member's size differs");
            total += m.size;
        }
        if (analysed) {
            Require(total == engine.totalBytes, "library total is not its records' sum");
            Require(listing.totalBytes == engine.totalBytes, "listing total differs");
        }
    }
    return 0;
}
