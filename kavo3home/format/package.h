// Firmware packages as the library reads them: the package kinds, the tar header and its size
// field, the walk over a tar archive's members, and the MD5 line. The engine's analysis steps
// (StepAnalyzeFiles and the three Analyze* routines in engine/package_analysis.cpp) and
// kavo-flash's package listing both read packages through these. Portable code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "format/io.h"

namespace kavo::package {

constexpr uint32_t kTarBlock = 512;
// Longest name that fits a 32-byte record name field with its terminating zero.
constexpr size_t kMaxRecordName = 31;
// Hexadecimal digits of the digest at the start of the MD5 line.
constexpr size_t kDigestDigits = 32;

// The values are also the kinds of one-click trailer slots.
enum class Kind : int { None = 0, Tar = 1, Raw = 2, Md5 = 3 };

// Kind by the last three characters of the path ("TAR", "BIN", "MD5", any case); no dot needed.
Kind KindFromPath(const wchar_t* path);
// The same rule for an 8-bit (UTF-8) name or path.
Kind KindFromName(std::string_view name);
// Kind of a one-click trailer slot (1, 2, 3); anything else is Kind::None.
Kind KindFromTrailer(uint16_t kind);

// The value of `digits` characters of a size field, each taken as one octal digit (character -
// '0', unchecked), modulo 2^32.
uint32_t OctalValue(const char* field, size_t digits);
// The 12-byte tar size field: its characters up to the first NUL as OctalValue reads them.
// False when the field holds no NUL.
bool ParseOctalField(const char field[12], uint32_t* value);

enum class HeaderStatus {
    Member,   // a member header; name and size are valid
    End,      // first byte 0: end of the archive
    BadSize,  // size field without a terminating NUL (the name is valid, the size is 0)
    LongName, // name of 32 or more characters: it would not fit the record unchanged
};

struct TarMember {
    std::string name;
    uint32_t size = 0;
    uint64_t offset = 0; // first data byte: the source's position behind the header
};

HeaderStatus ParseTarHeader(const uint8_t header[kTarBlock], TarMember* member);

// Size of the member's data on disk: rounded up to whole 512-byte blocks (64-bit, no wrap).
constexpr uint64_t PaddedSize(uint32_t size) {
    return (uint64_t{size} + kTarBlock - 1) / kTarBlock * kTarBlock;
}

// Sees every header of a walk but the end of the archive; false stops the walk.
using TarVisitor = std::function<bool(HeaderStatus status, const TarMember& member)>;

// The members of a tar archive, as the library walks them from the source's current position
// (which must lie below end): a 512-byte header is read (bytes the source does not deliver read
// as zeros); a first byte 0 ends the archive; otherwise the member's data starts at the position
// behind the header and the next header follows the data padded to whole blocks, and the walk
// ends when that position is at or past end or cannot be reached. True when the archive ended,
// false when visit stopped the walk.
bool WalkTar(io::IByteSource& source, uint64_t end, const TarVisitor& visit);

// Length of the MD5 line that md5sum appends: 32 hex digits, two spaces, the archive's name
// (the package name without its four-character md5 ending) and a line feed.
constexpr uint64_t Md5LineLength(size_t packageNameLength) {
    return uint64_t{packageNameLength} + 31;
}

// The expected digest: the next 32 bytes of the source (fewer when it ends sooner).
std::string ReadExpectedDigest(io::IByteSource& source);

// Case-insensitive comparison of the first 32 characters of two hex digests; characters missing
// from a shorter text count as NUL (and so never match a digit).
bool DigestsEqual(std::string_view computed, std::string_view expected);

} // namespace kavo::package
