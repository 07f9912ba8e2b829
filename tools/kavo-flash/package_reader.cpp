// Firmware package listing and MD5 check (portable), by the library's own package readers.
#include "package_reader.h"

#include "format/io.h"
#include "format/md5.h"
#include "format/package.h"
#include "system.h"
#include "text.h"

#include <algorithm>
#include <cctype>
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
// For a first header whose size cannot be read: empty when its size field is a number all the
// same (a tar archive with a member too large), otherwise why the file is no tar archive at all,
// with what its first bytes say it is.
std::string NotTarReason(kavo::io::IByteSource& source, uint64_t start) {
    // Zero-filled, so after a short read the bytes past n are NULs and not file contents; that is
    // why the tests below look at n first.
    unsigned char head[512] = {};
    // The tar walk is still under way when this runs, so its position in the source is saved and
    // put back after the read.
    const uint64_t back = source.Position();
    source.Seek(start);
    const uint32_t n = source.Read(head, sizeof head);
    source.Seek(back);
    if (n == sizeof head && (head[124] == 0x80 || head[124] == 0xFF))
        return {}; // a base-256 size: a tar number, only too large
    if (n == sizeof head) {
        // The size field is the 12 bytes from 124 to 135. Twelve '7' digits pass as a number
        // although 8^12 - 1 needs more than 32 bits: the result is then empty, and the caller
        // reports an oversized member instead of denying that the file is a tar archive.
        bool number = true; // octal digits, padded with spaces or NULs
        for (size_t i = 124; i < 136; ++i)
            number =
                number && ((head[i] >= '0' && head[i] <= '7') || head[i] == ' ' || head[i] == 0);
        if (number)
            return {};
    }
    const auto starts = [&](std::initializer_list<unsigned char> magic) {
        // Without this check a five-byte file FD 37 7A 58 5A would pass for xz, because the sixth
        // magic byte, 0x00, would match the zero fill of head.
        if (n < magic.size())
            return false;
        size_t i = 0;
        for (unsigned char m : magic)
            if (head[i++] != m)
                return false;
        return true;
    };
    std::string what;
    if (starts({0x1F, 0x8B}))
        what = "a gzip-compressed file (unpack it with gunzip first)";
    else if (starts({0xFD, '7', 'z', 'X', 'Z', 0x00}))
        what = "an xz-compressed file (unpack it with unxz first)";
    else if (starts({'B', 'Z', 'h'}))
        what = "a bzip2-compressed file (unpack it with bunzip2 first)";
    else if (starts({0x28, 0xB5, 0x2F, 0xFD}))
        what = "a zstd-compressed file (unpack it with unzstd first)";
    else if (starts({'P', 'K', 0x03, 0x04}))
        what = "a zip archive";
    else
        what = "its first 512 bytes are no tar header";
    return "not a tar archive: " + what;
}

// Lists into out through a callback that WalkTar calls with a status for a header; returning false
// from it stops the walk. Members found before the stop remain in out, so a caller that gets false
// may hold a partial listing.
bool ListTarMembers(kavo::io::IByteSource& source, uint64_t end, PackageListing& out,
                    std::string& error) {
    // Taken before the walk moves the source, because NotTarReason has to read the first header
    // again from its beginning.
    const uint64_t start = source.Position();
    return kavo::package::WalkTar(source, end, [&](HeaderStatus status, const TarMember& member) {
        // Only a bad size in the very first header puts the whole file in doubt. Once a member has
        // been listed the file has shown itself to be a tar archive, and the fault belongs to that
        // one member.
        if (status == HeaderStatus::BadSize && out.members.empty()) {
            error = NotTarReason(source, start);
            if (!error.empty()) {
                error = out.path + ": " + error;
                return false;
            }
        }
        // Also reached for a first header when NotTarReason gave an empty reason; the message set
        // here then replaces it.
        if (status == HeaderStatus::BadSize) {
            error = "member " + member.name +
                    ": its size field is not a tar number or is 4 GiB or more";
            return false;
        }
        if (status == HeaderStatus::BadExtension) {
            error = "member " + member.name + ": an extended (pax or GNU) header cannot be read";
            return false;
        }
        // From here on nothing stops the walk: the remaining statuses and the name checks add at
        // most a warning, and the member is listed in any case.
        PackageMember m{member.name, member.offset, member.size};
        if (status == HeaderStatus::LongName)
            out.warnings.push_back("member name longer than 31 characters: " + m.name);
        if (status == HeaderStatus::PastEnd)
            out.warnings.push_back("member " + m.name + " runs past the end of the archive");
        // The trailing slash is tested first, so "a/b/" is reported once, as a folder, and not a
        // second time as a path.
        if (!m.name.empty() && m.name.back() == '/')
            out.nameWarnings.push_back("member " + m.name +
                                       " is a folder: no partition is named by it");
        else if (m.name.find('/') != std::string::npos)
            out.nameWarnings.push_back("member " + m.name +
                                       " has a path: partitions name plain files (pack the "
                                       "files without their folders, e.g. tar -C DIR)");
        // The sum has 64 bits, so members of nearly 4 GiB each do not overflow it as they would a
        // 32-bit counter.
        out.totalBytes += m.size;
        out.members.push_back(std::move(m));
        return true;
    });
}

// A digest in lower case, as md5sum writes it; anything that is no hex digest stays as it is.
std::string LowerHex(std::string s) {
    // The whole string is checked before a character is changed, so mixed text keeps its case:
    // "ABCD" becomes "abcd", but "ABCx" is returned as it is. The casts matter, since the ctype
    // functions are undefined for negative char values.
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return s;
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

PackageKind PackageKindFromPath(const std::string& path) {
    // No default label: a name of no known kind leaves the switch and becomes Unknown, which
    // ListPackage refuses.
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
    // These texts appear in the printed listing and also as the "kind" value of the JSON, so
    // rewording one changes both outputs.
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
    // Both separators count on every platform. A path that ends in one gives an empty name.
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ListPackage(const std::string& path, PackageListing& out, std::string& error) {
    // A listing used before is emptied first, so members and warnings do not pile up over calls.
    // The error text is not cleared; it has meaning only after a false result.
    out = PackageListing{};
    out.path = path;
    out.kind = PackageKindFromPath(path);
    // Decided by the name alone, before the file is opened, so a missing file with an unknown
    // ending gets this message and not "cannot open".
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
        // The cast keeps the low 32 bits: a file of 4294967306 bytes is listed with size 10 and a
        // warning, and totalBytes is 10 too. Only fileSize keeps the full length.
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
        // An empty file succeeds with no members, and the walk is not started.
        return out.fileSize == 0 || ListTarMembers(source, out.fileSize, out, error);
    case PackageKind::Md5: {
        // The library counts the package's own name in wide characters for its name rule.
        const kavo::package::Md5LinePlaces places =
            kavo::package::FindMd5Line(source, 0, out.fileSize, Utf8ToWide(BaseName(path)).size());
        if (!places.Any()) {
            error = path + ": shorter than its MD5 line";
            return false;
        }
        // At most one chunk plus one byte, however large the file is. The minimum is taken in 64
        // bits before the cast, so a narrower size_t cannot cut a large length first.
        std::vector<uint8_t> buffer(
            static_cast<size_t>(std::min<uint64_t>(out.fileSize, CMD5::kFileChunk)) + 1);
        const kavo::package::Md5Check check =
            kavo::package::CheckMd5Package(source, 0, places, buffer.data());
        // The archive ends where the MD5 line starts. This is the end given to the walk, so the
        // text of the line is not taken for a tar header.
        const uint64_t hashed = check.lineStart;
        out.hashedLength = hashed;
        out.computedMd5 = LowerHex(check.computed);
        out.expectedMd5 = LowerHex(check.expected);
        out.md5Matches = check.matches;
        // The walk starts at the source's current position, and the search and the hashing have
        // read from the same source; without this seek it could begin in the wrong place.
        source.Seek(0);
        return hashed == 0 || ListTarMembers(source, hashed, out, error);
    }
    case PackageKind::Unknown:
        break;
    }
    return false;
}

std::string FormatPackageListing(const PackageListing& l) {
    std::string out = "Package " + Printable(l.path) + ": " + PackageKindName(l.kind) + ", " +
                      std::to_string(l.fileSize) + " bytes\n";
    // ListPackage sets md5Matches and hashedLength together, so this one test also covers the
    // dereference of hashedLength.
    if (l.md5Matches) {
        out += "MD5 computed: " + l.computedMd5 + " (first " + std::to_string(*l.hashedLength) +
               " bytes)\nMD5 expected: " + Printable(l.expectedMd5) +
               "\nMD5 check: " + (*l.md5Matches ? "OK" : "FAILED (no match)") + "\n";
    }
    for (const auto& w : l.warnings)
        out += "warning: " + Printable(w) + "\n";
    for (const auto& w : l.nameWarnings)
        out += "warning: " + Printable(w) + "\n";
    // Holds only the heading and the three numbers of a row. The widths are minimums: a longer
    // number shifts its row but is not cut.
    char line[512];
    std::snprintf(line, sizeof line, "%4s  %12s  %12s  %s\n", "#", "offset", "size", "name");
    out += line;
    for (size_t i = 0; i < l.members.size(); ++i) {
        const auto& m = l.members[i];
        std::snprintf(line, sizeof line, "%4zu  %12llu  %12u  ", i,
                      static_cast<unsigned long long>(m.offset), m.size);
        out += line + Printable(m.name) + "\n"; // names can be long (pax paths)
    }
    out += std::to_string(l.members.size()) + (l.members.size() == 1 ? " member, " : " members, ") +
           std::to_string(l.totalBytes) + " bytes (" + FormatIec(l.totalBytes) + ")\n";
    return out;
}

std::string PackageListingJson(const PackageListing& l) {
    // Strings go through JsonString, while numbers and booleans are written bare. The md5 object
    // is left out entirely for packages without an MD5 line.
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
    for (size_t i = 0; i < l.nameWarnings.size(); ++i) {
        // Both lists share one JSON array. With one entry in warnings, the first name warning has
        // i == 0 and still needs a comma; with none, it must not have one.
        if (i || !l.warnings.empty())
            s += ',';
        s += JsonString(l.nameWarnings[i]);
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
