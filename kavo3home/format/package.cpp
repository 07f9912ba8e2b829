// Firmware packages: kinds, tar headers, the member walk and the MD5 line.
#include "format/package.h"

#include <cstring>
#include <cwchar>

namespace kavo::package {

namespace {

template <typename Char> Char UpperAscii(Char c) {
    return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// The kind rule on the last three characters of any text.
template <typename Char> Kind KindFromEnding(const Char* text, size_t len) {
    const auto endsWith = [&](const char* ending) {
        if (len < 3)
            return false;
        for (size_t i = 0; i < 3; ++i)
            if (UpperAscii(text[len - 3 + i]) != Char(ending[i]))
                return false;
        return true;
    };
    if (endsWith("TAR"))
        return Kind::Tar;
    if (endsWith("BIN"))
        return Kind::Raw;
    if (endsWith("MD5"))
        return Kind::Md5;
    return Kind::None;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

Kind KindFromPath(const wchar_t* path) {
    if (path == nullptr)
        return Kind::None;
    return KindFromEnding(path, std::wcslen(path));
}

Kind KindFromName(std::string_view name) {
    return KindFromEnding(name.data(), name.size());
}

Kind KindFromTrailer(uint16_t kind) {
    switch (kind) {
    case 1:
        return Kind::Tar;
    case 2:
        return Kind::Raw;
    case 3:
        return Kind::Md5;
    default:
        return Kind::None;
    }
}

uint32_t OctalValue(const char* field, size_t digits) {
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i)
        v = v * 8u + (uint32_t{static_cast<uint8_t>(field[i])} - uint32_t{'0'});
    return v;
}

bool ParseOctalField(const char field[12], uint32_t* value) {
    const void* nul = std::memchr(field, '\0', 12);
    if (nul == nullptr)
        return false;
    *value = OctalValue(field, static_cast<size_t>(static_cast<const char*>(nul) - field));
    return true;
}

HeaderStatus ParseTarHeader(const uint8_t header[kTarBlock], TarMember* member) {
    if (header[0] == 0)
        return HeaderStatus::End;
    const char* name = reinterpret_cast<const char*>(header);
    const void* nul = std::memchr(name, '\0', 100);
    const size_t nameLen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : 100;
    member->name.assign(name, nameLen);
    uint32_t size = 0;
    if (!ParseOctalField(reinterpret_cast<const char*>(header + 124), &size))
        return HeaderStatus::BadSize;
    member->size = size;
    if (nameLen > kMaxRecordName)
        return HeaderStatus::LongName;
    return HeaderStatus::Member;
}

bool WalkTar(io::IByteSource& source, uint64_t end, const TarVisitor& visit) {
    uint8_t header[kTarBlock];
    for (;;) {
        std::memset(header, 0, sizeof header);
        source.Read(header, sizeof header);
        TarMember member;
        const HeaderStatus status = ParseTarHeader(header, &member);
        if (status == HeaderStatus::End)
            return true;
        member.offset = source.Position();
        if (!visit(status, member))
            return false;
        const uint64_t next = source.Seek(member.offset + PaddedSize(member.size));
        if (next == io::IByteSource::kSeekFailed || next >= end)
            return true;
    }
}

std::string ReadExpectedDigest(io::IByteSource& source) {
    char expected[kDigestDigits] = {};
    const uint32_t got = source.Read(expected, sizeof expected);
    return std::string(expected, got);
}

bool DigestsEqual(std::string_view computed, std::string_view expected) {
    for (size_t i = 0; i < kDigestDigits; ++i) {
        const char a = i < computed.size() ? computed[i] : '\0';
        const char b = i < expected.size() ? expected[i] : '\0';
        if (LowerAscii(a) != LowerAscii(b))
            return false;
    }
    return true;
}

} // namespace kavo::package
