// Firmware package listing and MD5 check (portable).
#include "package_reader.h"

#include "engine/md5.h"
#include "system.h"
#include "text.h"

#include <cstdio>
#include <fstream>

namespace kavoflash {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxRecordName = 31;
constexpr size_t kHashChunk = 1u << 20;

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char a = s[s.size() - n + i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (a != suffix[i])
            return false;
    }
    return true;
}

// The tar size field: characters up to the first NUL, each one octal digit, unchecked, modulo
// 2^32; nullopt when the 12 bytes hold no NUL.
std::optional<uint32_t> OctalField(const uint8_t* field) {
    uint32_t v = 0;
    for (size_t i = 0; i < 12; ++i) {
        if (field[i] == 0)
            return v;
        v = v * 8u + static_cast<uint32_t>(field[i] - '0');
    }
    return std::nullopt;
}

// Members from `start` while the position is below `end`, as the library walks them.
bool WalkTar(std::ifstream& in, uint64_t start, uint64_t end, PackageListing& out,
             std::string& error) {
    uint64_t pos = start;
    while (pos < end) {
        uint8_t header[kBlock] = {};
        in.clear();
        in.seekg(static_cast<std::streamoff>(pos));
        in.read(reinterpret_cast<char*>(header), kBlock);
        if (in.gcount() <= 0) {
            error = "cannot read the tar header at offset " + std::to_string(pos);
            return false;
        }
        if (header[0] == 0)
            break;
        PackageMember m;
        size_t n = 0;
        while (n < 100 && header[n] != 0)
            ++n;
        m.name.assign(reinterpret_cast<const char*>(header), n);
        auto size = OctalField(header + 124);
        if (!size) {
            error = "member " + m.name + ": its size field has no terminating NUL";
            return false;
        }
        m.size = *size;
        m.offset = pos + kBlock;
        if (m.name.size() > kMaxRecordName)
            out.warnings.push_back("member name longer than 31 characters: " + m.name);
        if (m.offset + m.size > end)
            out.warnings.push_back("member " + m.name + " runs past the end of the archive");
        out.totalBytes += m.size;
        pos = m.offset + (static_cast<uint64_t>(m.size) + kBlock - 1) / kBlock * kBlock;
        out.members.push_back(std::move(m));
    }
    return true;
}

} // namespace

PackageKind PackageKindFromPath(const std::string& path) {
    if (EndsWithNoCase(path, "TAR"))
        return PackageKind::Tar;
    if (EndsWithNoCase(path, "BIN"))
        return PackageKind::Raw;
    if (EndsWithNoCase(path, "MD5"))
        return PackageKind::Md5;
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
    in.seekg(0, std::ios::end);
    out.fileSize = static_cast<uint64_t>(in.tellg());
    in.seekg(0);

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
        return out.fileSize == 0 || WalkTar(in, 0, out.fileSize, out, error);
    case PackageKind::Md5: {
        uint64_t line = BaseName(path).size() + 31;
        if (out.fileSize < line) {
            error = path + ": shorter than its MD5 line (" + std::to_string(line) + " bytes)";
            return false;
        }
        uint64_t hashed = out.fileSize - line;
        out.hashedLength = hashed;
        CMD5 md5;
        std::vector<char> buf(kHashChunk);
        uint64_t left = hashed;
        while (left > 0) {
            size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
            in.read(buf.data(), static_cast<std::streamsize>(n));
            if (static_cast<size_t>(in.gcount()) != n) {
                error = path + ": read error while hashing";
                return false;
            }
            md5.Update(buf.data(), n);
            left -= n;
        }
        uint8_t digest[CMD5::kDigestSize];
        md5.Final(digest);
        out.computedMd5 = CMD5::ToHex(digest);
        char expected[33] = {};
        in.read(expected, 32);
        out.expectedMd5.assign(expected, static_cast<size_t>(in.gcount()));
        bool same = out.expectedMd5.size() == 32;
        for (size_t i = 0; same && i < 32; ++i) {
            char a = out.computedMd5[i], b = out.expectedMd5[i];
            if (b >= 'a' && b <= 'z')
                b = static_cast<char>(b - 'a' + 'A');
            same = a == b;
        }
        out.md5Matches = same;
        return WalkTar(in, 0, hashed, out, error);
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
