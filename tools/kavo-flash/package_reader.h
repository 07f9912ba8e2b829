// Firmware packages as kavo-flash lists them without a device: the members the library will
// find (tar headers, or the raw file itself), their sizes and offsets, and the MD5 check of an
// MD5 package. Read with the library's own package readers (format/package.h, format/md5.h): the
// kind comes from the last three letters of the name, a tar archive ends at a header whose first
// byte is 0, the MD5 line is sized from the package's name. Portable code only.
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
    std::string computedMd5; // upper-case hex
    std::string expectedMd5; // as written in the MD5 line
    std::optional<bool> md5Matches;
    std::vector<std::string> warnings; // names too long for the library, data past the end
};

// Reads the package. False (with a reason) when it cannot be opened or read, or its name
// ends in none of tar, bin and md5. An MD5 mismatch is not a read failure: see md5Matches.
bool ListPackage(const std::string& path, PackageListing& out, std::string& error);

std::string FormatPackageListing(const PackageListing& listing);
std::string PackageListingJson(const PackageListing& listing);

// Base name of a path (after the last '/' or '\\').
std::string BaseName(const std::string& path);

} // namespace kavoflash
