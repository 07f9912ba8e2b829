// Firmware packages as kavo-flash lists them without a device: the members the library will
// find (tar headers, or the raw file itself), their sizes and offsets, and the MD5 check of an
// MD5 package. Read with the library's own package readers (format/package.h, format/md5.h): the
// kind comes from the last three letters of the name, a tar archive ends at a header whose first
// byte is 0, the MD5 line is found at the end by its shape. Portable code only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavoflash {

enum class PackageKind { Unknown, Tar, Raw, Md5 };
PackageKind PackageKindFromPath(const std::string& path);
const char* PackageKindName(PackageKind kind);

struct PackageMember {
    std::string name;
    uint64_t offset = 0; // first data byte inside the package file
    uint32_t size = 0;
};

struct PackageListing {
    std::string path;
    PackageKind kind = PackageKind::Unknown;
    uint64_t fileSize = 0;
    std::vector<PackageMember> members;
    uint64_t totalBytes = 0;
    // MD5 packages only.
    std::optional<uint64_t> hashedLength;
    std::string computedMd5; // lower-case hex
    std::string expectedMd5; // as written in the MD5 line (lower case when it is hex)
    std::optional<bool> md5Matches;
    std::vector<std::string> warnings; // names too long for the library, data past the end
    // Member names that no partition-table entry can name: folders and paths inside the
    // archive (the table names plain files). The library fails such a package of slot 0 or 2
    // when it maps it to the phone's partitions.
    std::vector<std::string> nameWarnings;
};

// Reads the package. False (with a reason) when it cannot be opened or read, its name ends in
// none of tar, bin and md5, or a tar package is no tar archive at all (a compressed one, say:
// the reason names the compression). An MD5 mismatch is not a read failure: see md5Matches.
// Both digests are given in lower case.
bool ListPackage(const std::string& path, PackageListing& out, std::string& error);

std::string FormatPackageListing(const PackageListing& listing);
std::string PackageListingJson(const PackageListing& listing);

// Base name of a path (after the last '/' or '\\').
std::string BaseName(const std::string& path);

} // namespace kavoflash
