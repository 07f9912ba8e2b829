// Firmware packages: kinds, tar headers, the member walk and the MD5 line.
#include "format/package.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "format/md5.h"

namespace kavo::package {

namespace {

// Recognises package kinds, walks the members of tar archives and checks a package against the MD5
// line at its end. WalkTar reads one header at a time through ParseTarHeader, gathers what
// extension headers say about the next member and hands the combined result to the visitor. For an
// MD5 package, FindMd5Line proposes up to two places where the line may start, and CheckMd5Package
// hashes the bytes before a place and compares the result with the digits found there. Both share
// the source's single read position, so they seek before they depend on it.
template <typename Char> Char UpperAscii(Char c) {
    return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// The kind rule on the last three characters of any text.
template <typename Char> Kind KindFromEnding(const Char* text, size_t len) {
    // Only the end of the text counts, so "fw.tar.md5" is Md5 and not Tar. A text shorter than
    // three characters has no kind.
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
    // "17" gives 1 * 8 + 7 = 15. The cast to uint8_t keeps bytes from 0x80 up from being
    // sign-extended, and a character below '0' wraps around.
    for (size_t i = 0; i < digits; ++i)
        v = v * 8u + (uint32_t{static_cast<uint8_t>(field[i])} - uint32_t{'0'});
    return v;
}

// Reads a tar number in either of its two forms, chosen by the top bit of the first byte. On
// false, value is left untouched.
bool ParseNumericField(const char* field, size_t length, uint64_t* value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(field);
    if (length > 0 && (bytes[0] & 0x80) != 0) {
        // Base-256: the first byte's remaining bits and the following bytes, big-endian. A set
        // sign bit (0xFF...) is a negative number, which no size is.
        if ((bytes[0] & 0x40) != 0)
            return false;
        uint64_t v = bytes[0] & 0x3F;
        for (size_t i = 1; i < length; ++i) {
            // The next shift would push set bits out of the top, so the number does not fit 64
            // bits.
            if (v > (~0ull >> 8))
                return false;
            v = (v << 8) | bytes[i];
        }
        *value = v;
        return true;
    }
    size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    uint64_t v = 0;
    // Digits end at a NUL, a space or the end of the field, so a field filled with digits needs no
    // terminator. "00000001750" gives 1000.
    for (; i < length && field[i] != '\0' && field[i] != ' '; ++i) {
        // The last test refuses a value that times 8 would overflow.
        if (field[i] < '0' || field[i] > '7' || v > (~0ull >> 3))
            return false;
        v = v * 8u + uint64_t(field[i] - '0');
    }
    // A field of blanks only is 0, as libarchive reads it.
    *value = v;
    return true;
}

bool ParseOctalField(const char field[12], uint32_t* value) {
    uint64_t v = 0;
    // Sizes are kept in 32 bits, while 11 octal digits can say more: "37777777777" is the largest
    // accepted, and "40000000000", 4 GiB, is refused.
    if (!ParseNumericField(field, 12, &v) || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

// These headers carry data about the member that follows and are no members themselves.
bool IsExtensionHeader(char typeFlag) {
    return typeFlag == kPaxHeader || typeFlag == kPaxGlobalHeader || typeFlag == kGnuLongName ||
           typeFlag == kGnuLongLink;
}

HeaderStatus ParseTarHeader(const uint8_t header[kTarBlock], TarMember* member) {
    if (header[0] == 0)
        return HeaderStatus::End;
    // Text fields may fill their whole width without a NUL, so the length is bounded by the field
    // size.
    const auto field = [&](size_t offset, size_t size) {
        const char* text = reinterpret_cast<const char*>(header + offset);
        const void* nul = std::memchr(text, '\0', size);
        return std::string(text,
                           nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size);
    };
    member->name = field(0, 100);
    // POSIX ustar keeps the front of a long path in its prefix field; GNU tar's "ustar  " has
    // other fields there.
    if (std::memcmp(header + 257, "ustar\0", 6) == 0) {
        const std::string prefix = field(345, 155);
        if (!prefix.empty())
            member->name = prefix + "/" + member->name;
    }
    uint32_t size = 0;
    // The name is set before this, so a caller can still report it for a bad size. The name's
    // length is not checked in that case.
    if (!ParseOctalField(reinterpret_cast<const char*>(header + 124), &size))
        return HeaderStatus::BadSize;
    member->size = size;
    if (member->name.size() > kMaxRecordName)
        return HeaderStatus::LongName;
    return HeaderStatus::Member;
}

// Each record is "length key=value" and a line feed, where the length counts the whole record with
// its own digits. "12 path=a.b" plus the line feed is 12 bytes. A later record overrides an
// earlier one with the same key, and unknown keys are skipped. After false, records may already
// hold values from earlier records.
bool ParsePaxRecords(std::string_view data, PaxRecords* records) {
    while (!data.empty()) {
        size_t i = 0;
        uint64_t length = 0;
        // At most 12 digits are read, so length cannot overflow.
        while (i < data.size() && data[i] >= '0' && data[i] <= '9' && i < 12)
            length = length * 10 + uint64_t(data[i++] - '0');
        // A length of at least i + 2 keeps n - i - 2 below from wrapping, and the upper bound
        // keeps the record inside data.
        if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size())
            return false;
        const auto n = static_cast<size_t>(length); // at most data.size() now
        if (data[n - 1] != '\n')
            return false;
        const std::string_view record = data.substr(i + 1, n - i - 2);
        const size_t eq = record.find('=');
        if (eq == std::string_view::npos)
            return false;
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        if (key == "path") {
            records->hasPath = true;
            records->path.assign(value);
        } else if (key == "size") {
            uint64_t v = 0;
            // Any 19 digits fit in 64 bits, so the sum below needs no overflow check.
            if (value.empty() || value.size() > 19)
                return false;
            for (char c : value) {
                if (c < '0' || c > '9')
                    return false;
                v = v * 10 + uint64_t(c - '0');
            }
            records->hasSize = true;
            records->size = v;
        }
        data.remove_prefix(n);
    }
    return true;
}

bool WalkTar(io::IByteSource& source, uint64_t end, const TarVisitor& visit) {
    uint8_t header[kTarBlock];
    // What extended headers said about the next member.
    bool longName = false;
    std::string nextName;
    bool paxSize = false;
    uint64_t nextSize = 0;
    for (;;) {
        const uint64_t at = source.Position();
        // A short read leaves zeros behind, so a source that delivers nothing looks like the end
        // of the archive.
        std::memset(header, 0, sizeof header);
        source.Read(header, sizeof header);
        TarMember member;
        HeaderStatus status = ParseTarHeader(header, &member);
        if (status == HeaderStatus::End)
            return true;
        member.offset = source.Position();
        // Past this point the walk has ended, whatever visit says: true unless it stopped it.
        if (at == io::IByteSource::kSeekFailed || at > end || end - at < kTarBlock)
            return visit(HeaderStatus::PastEnd, member);
        const char type = TypeFlag(header);
        // With an unreadable size the header's data cannot be located, so such a header goes to
        // visit as BadSize like any member. A LongName status does not matter here, as an
        // extension header's own name is not used.
        if (status != HeaderStatus::BadSize && IsExtensionHeader(type)) {
            if (member.size > kMaxExtensionSize || member.offset + member.size > end) {
                const bool past = member.offset + member.size > end;
                return visit(past ? HeaderStatus::PastEnd : HeaderStatus::BadExtension, member);
            }
            // The size was bounded above, so a damaged header cannot ask for a huge allocation.
            std::string data(member.size, '\0');
            if (member.size > 0 && source.Read(data.data(), member.size) != member.size) {
                return visit(HeaderStatus::PastEnd, member);
            }
            // Global pax headers and long link names are read but change nothing.
            if (type == kPaxHeader) {
                PaxRecords records;
                if (!ParsePaxRecords(data, &records)) {
                    return visit(HeaderStatus::BadExtension, member);
                }
                if (records.hasPath) {
                    longName = true;
                    nextName = records.path;
                }
                if (records.hasSize) {
                    paxSize = true;
                    nextSize = records.size;
                }
            } else if (type == kGnuLongName) {
                longName = true;
                // Stops at the first NUL, which ends the name inside the data.
                nextName.assign(data.c_str());
            }
        } else {
            if (longName)
                member.name = nextName;
            // A pax size replaces the header's own, so it can also rescue a member whose size
            // field was unreadable.
            if (paxSize) {
                if (nextSize > 0xFFFFFFFFull) {
                    status = HeaderStatus::BadSize;
                    member.size = 0;
                } else {
                    member.size = uint32_t(nextSize);
                    if (status == HeaderStatus::BadSize)
                        status = HeaderStatus::Member;
                }
            }
            // Judged again because the final name may differ from the header's: a long path may
            // have become short or the reverse, and a rescued bad size never had its name checked.
            if (status == HeaderStatus::Member || status == HeaderStatus::LongName)
                status = member.name.size() > kMaxRecordName ? HeaderStatus::LongName
                                                             : HeaderStatus::Member;
            if (status != HeaderStatus::BadSize && member.offset + member.size > end)
                status = HeaderStatus::PastEnd;
            // Extended values apply to one member only.
            longName = paxSize = false;
            nextName.clear();
            if (!visit(status, member))
                return false;
        }
        // Counted from member.offset, so it does not matter where visit left the source. Data at
        // 512 with size 1000 is padded to 1024, which puts the next header at 1536.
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
    // computed has to be the full digest, because characters missing on both sides compare equal.
    // Anything after 32 characters is ignored.
    for (size_t i = 0; i < kDigestDigits; ++i) {
        const char a = i < computed.size() ? computed[i] : '\0';
        const char b = i < expected.size() ? expected[i] : '\0';
        if (LowerAscii(a) != LowerAscii(b))
            return false;
    }
    return true;
}

// Gives absolute positions. The place by name relies on the package still having the name md5sum's
// line was made for; the place by shape looks for the line itself and survives renaming.
Md5LinePlaces FindMd5Line(io::IByteSource& source, uint64_t begin, uint64_t end,
                          size_t packageNameLength) {
    Md5LinePlaces places;
    if (end < begin)
        return places;
    const uint64_t region = end - begin;
    const uint64_t line = Md5LineLength(packageNameLength);
    if (region >= line) {
        places.byName = true;
        // For "fw.tar.md5", 10 characters, the line is 41 bytes, so an end of 10281 puts its start
        // at 10240.
        places.name = end - line;
    }
    const uint64_t tailLength = std::min(region, kMaxMd5Line);
    const uint64_t tailStart = end - tailLength;
    std::vector<uint8_t> tail(static_cast<size_t>(tailLength));
    // The empty case comes first because back() needs at least one byte. Without a final line feed
    // only the place by name remains.
    if (tailLength == 0 || source.Seek(tailStart) == io::IByteSource::kSeekFailed ||
        source.Read(tail.data(), uint32_t(tailLength)) != tailLength || tail.back() != '\n')
        return places;
    // The name holds no NUL and no LF: the line starts behind the last of them.
    size_t first = 0;
    // Starts one byte before the final line feed, which belongs to the line itself.
    for (size_t i = tail.size() - 1; i-- > 0;)
        if (tail[i] == '\n' || tail[i] == '\0') {
            first = i + 1;
            break;
        }
    const auto isHex = [](uint8_t c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // Digits, the two marks and at least one byte of name before the LF.
    for (size_t i = first; i + kDigestDigits + 3 < tail.size(); ++i) {
        bool digits = true;
        for (size_t k = 0; k < kDigestDigits && digits; ++k)
            digits = isHex(tail[i + k]);
        if (!digits || tail[i + kDigestDigits] != ' ' ||
            (tail[i + kDigestDigits + 1] != ' ' && tail[i + kDigestDigits + 1] != '*'))
            continue;
        // md5sum marks a line whose name it escaped with a backslash in front.
        const size_t start = (i > first && tail[i - 1] == '\\') ? i - 1 : i;
        places.byShape = true;
        places.shape = tailStart + start;
        break;
    }
    return places;
}

namespace {

// Digest of [begin, lineStart) against the 32 bytes at lineStart.
Md5Check CheckAt(io::IByteSource& source, uint64_t begin, uint64_t lineStart, uint8_t* buffer) {
    Md5Check check;
    check.lineStart = lineStart;
    // The digit start: behind md5sum's escape mark, if the line has one.
    uint64_t digits = lineStart;
    char mark = 0;
    if (source.Seek(lineStart) != io::IByteSource::kSeekFailed && source.Read(&mark, 1) == 1 &&
        mark == '\\')
        digits = lineStart + 1;
    // Reading the mark moved the source, and GetFileDigest hashes from the current position.
    if (source.Seek(begin) == io::IByteSource::kSeekFailed)
        return check;
    check.computed = CMD5::GetFileDigest(source, buffer, lineStart - begin);
    // Hashing moved the source again, so the digits need their own seek. A backslash mark is
    // neither hashed nor compared.
    source.Seek(digits);
    check.expected = ReadExpectedDigest(source);
    check.matches = DigestsEqual(check.computed, check.expected);
    return check;
}

} // namespace

// The buffer is handed to CMD5::GetFileDigest and must meet its size rule. With no place found, a
// default Md5Check is returned.
Md5Check CheckMd5Package(io::IByteSource& source, uint64_t begin, const Md5LinePlaces& places,
                         uint8_t* buffer) {
    if (!places.byShape)
        return places.byName ? CheckAt(source, begin, places.name, buffer) : Md5Check{};
    Md5Check check = CheckAt(source, begin, places.shape, buffer);
    // The second try hashes the package again, so it runs only when the first failed and the
    // places differ. If both fail, the result by shape is reported.
    if (!check.matches && places.byName && places.name != places.shape) {
        Md5Check byName = CheckAt(source, begin, places.name, buffer);
        if (byName.matches)
            return byName;
    }
    return check;
}

} // namespace kavo::package
