// Firmware package listing and MD5 check (portable), by the library's own package readers.
#include "package_reader.h"

#include "format/io.h"
#include "format/md5.h"
#include "format/package.h"
#include "system.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kavoflash {

namespace {

using kavo::package::HeaderStatus;
using kavo::package::kMaxRecordName;
using kavo::package::TarMember;

// The members from the source's position while it is below `end`, as the library walks them. A
// name too long for the library's record is listed with a warning (the library refuses the
// package there); a size field without its NUL stops the listing.
bool ListTarMembers(kavo::io::IByteSource& source, uint64_t end, PackageListing& out,
                    std::string& error) {
    return kavo::package::WalkTar(source, end, [&](HeaderStatus status, const TarMember& member) {
        if (status == HeaderStatus::BadSize) {
            error = "member " + member.name + ": its size field has no terminating NUL";
            return false;
        }
        PackageMember m{member.name, member.offset, member.size};
        if (status == HeaderStatus::LongName)
            out.warnings.push_back("member name longer than 31 characters: " + m.name);
        if (m.offset + m.size > end)
            out.warnings.push_back("member " + m.name + " runs past the end of the archive");
        out.totalBytes += m.size;
        out.members.push_back(std::move(m));
        return true;
    });
}

} // namespace

PackageKind PackageKindFromPath(const std::string& path) {
    switch (kavo::package::KindFromName(path)) {
    case kavo::package::Kind::Tar:
        return PackageKind::Tar;
    case kavo::package::Kind::Raw:
        return PackageKind::Raw;
    case kavo::package::Kind::Md5:
        return PackageKind::Md5;
    case kavo::package::Kind::None:
        break;
    }
    return PackageKind::Unknown;
}

const char* PackageKindName(PackageKind kind) {
    switch (kind) {
    case PackageKind::Tar:
        return "tar archive";
    case PackageKind::Raw:
        return "raw image";
    case PackageKind::Md5:
        return "tar archive with MD5 line";
    case PackageKind::Unknown:
        break;
    }
    return "unknown";
}

std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ListPackage(const std::string& path, PackageListing& out, std::string& error) {
    out = PackageListing{};
    out.path = path;
    out.kind = PackageKindFromPath(path);
    if (out.kind == PackageKind::Unknown) {
        error = path + ": the name ends in none of tar, bin and md5, so the library cannot tell "
                       "its kind";
        return false;
    }
    std::ifstream in;
    OpenForReading(in, path);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    kavo::io::CStreamSource source(in);
    out.fileSize = source.Length();

    switch (out.kind) {
    case PackageKind::Raw: {
        PackageMember m{BaseName(path), 0, static_cast<uint32_t>(out.fileSize)};
        if (out.fileSize > 0xFFFFFFFFull)
            out.warnings.push_back("the file is larger than 4 GiB; the library counts 32 bits");
        if (m.name.size() > kMaxRecordName)
            out.warnings.push_back("file name longer than 31 characters: " + m.name);
        out.totalBytes = m.size;
        out.members.push_back(std::move(m));
        return true;
    }
    case PackageKind::Tar:
        return out.fileSize == 0 || ListTarMembers(source, out.fileSize, out, error);
    case PackageKind::Md5: {
        // The library counts the package's own name in wide characters.
        const uint64_t line = kavo::package::Md5LineLength(Utf8ToWide(BaseName(path)).size());
        if (out.fileSize < line) {
            error = path + ": shorter than its MD5 line (" + std::to_string(line) + " bytes)";
            return false;
        }
        const uint64_t hashed = out.fileSize - line;
        out.hashedLength = hashed;
        std::vector<uint8_t> buffer(
            static_cast<size_t>(std::min<uint64_t>(hashed, CMD5::kFileChunk)));
        out.computedMd5 = CMD5::GetFileDigest(source, buffer.data(), hashed);
        out.expectedMd5 = kavo::package::ReadExpectedDigest(source);
        out.md5Matches = kavo::package::DigestsEqual(out.computedMd5, out.expectedMd5);
        source.Seek(0);
        return hashed == 0 || ListTarMembers(source, hashed, out, error);
    }
    case PackageKind::Unknown:
        break;
    }
    return false;
}

std::string FormatPackageListing(const PackageListing& l) {
    std::string out = "Package " + l.path + ": " + PackageKindName(l.kind) + ", " +
                      std::to_string(l.fileSize) + " bytes\n";
    if (l.md5Matches) {
        out += "MD5 computed: " + l.computedMd5 + " (first " + std::to_string(*l.hashedLength) +
               " bytes)\nMD5 expected: " + l.expectedMd5 +
               "\nMD5 check: " + (*l.md5Matches ? "OK" : "FAILED (no match)") + "\n";
    }
    for (const auto& w : l.warnings)
        out += "warning: " + w + "\n";
    char line[512];
    std::snprintf(line, sizeof line, "%4s  %12s  %12s  %s\n", "#", "offset", "size", "name");
    out += line;
    for (size_t i = 0; i < l.members.size(); ++i) {
        const auto& m = l.members[i];
        std::snprintf(line, sizeof line, "%4zu  %12llu  %12u  %s\n", i,
                      static_cast<unsigned long long>(m.offset), m.size, m.name.c_str());
        out += line;
    }
    out += std::to_string(l.members.size()) + (l.members.size() == 1 ? " member, " : " members, ") +
           std::to_string(l.totalBytes) + " bytes (" + FormatIec(l.totalBytes) + ")\n";
    return out;
}

std::string PackageListingJson(const PackageListing& l) {
    std::string s = "{\"path\":" + JsonString(l.path) +
                    ",\"kind\":" + JsonString(PackageKindName(l.kind)) +
                    ",\"file_size\":" + std::to_string(l.fileSize) +
                    ",\"total_bytes\":" + std::to_string(l.totalBytes);
    if (l.md5Matches)
        s += ",\"md5\":{\"computed\":" + JsonString(l.computedMd5) +
             ",\"expected\":" + JsonString(l.expectedMd5) +
             ",\"ok\":" + (*l.md5Matches ? "true" : "false") + "}";
    s += ",\"warnings\":[";
    for (size_t i = 0; i < l.warnings.size(); ++i) {
        if (i)
            s += ',';
        s += JsonString(l.warnings[i]);
    }
    s += "],\"members\":[";
    for (size_t i = 0; i < l.members.size(); ++i) {
        const auto& m = l.members[i];
        if (i)
            s += ',';
        s += "{\"name\":";
        s += JsonString(m.name);
        s +=
            ",\"offset\":" + std::to_string(m.offset) + ",\"size\":" + std::to_string(m.size) + "}";
    }
    return s + "]}";
}

} // namespace kavoflash
