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
// A numeric tar field as GNU tar and libarchive read it: leading spaces, then octal digits up to
// a NUL, a space or the end of the field; or, with the top bit of the first byte set, a base-256
// number in the remaining bytes. A field of blanks is 0. False for a character that is not an
// octal digit before the terminator, a value beyond 64 bits, or a negative base-256 value.
bool ParseNumericField(const char* field, size_t length, uint64_t* value);
// The 12-byte tar size field as ParseNumericField reads it. False as there, and for a size that
// does not fit 32 bits: record sizes and offsets are 32 bits, so such a member could not be sent
// whole.
bool ParseOctalField(const char field[12], uint32_t* value);

enum class HeaderStatus {
    Member,       // a member header; name and size are valid
    End,          // first byte 0: end of the archive
    BadSize,      // unreadable or too large size field (the name is valid, the size is 0)
    LongName,     // name of 32 or more characters: it would not fit the record unchanged
    PastEnd,      // the header or the member's data does not lie inside the archive
    BadExtension, // a pax or GNU extended header that cannot be read (name valid, if any)
};

struct TarMember {
    std::string name;
    uint32_t size = 0;
    uint64_t offset = 0; // first data byte: the source's position behind the header
};

// Type flags of the extended headers: they describe the next member and are no file of their own.
constexpr char kPaxHeader = 'x';       // pax records for the next member (path, size)
constexpr char kPaxGlobalHeader = 'g'; // pax records for the whole archive (ignored)
constexpr char kGnuLongName = 'L';     // the next member's name
constexpr char kGnuLongLink = 'K';     // the next member's link target (ignored)
// Largest extended header read; a longer one is refused (no name this long fits a record anyway).
constexpr uint32_t kMaxExtensionSize = 64 * 1024;

// One header: the name (the ustar prefix joined in front of it when there is one) and the size.
HeaderStatus ParseTarHeader(const uint8_t header[kTarBlock], TarMember* member);
// The type flag of a header (its byte 156).
inline char TypeFlag(const uint8_t header[kTarBlock]) {
    return static_cast<char>(header[156]);
}
// True for the type flags of the extended headers above.
bool IsExtensionHeader(char typeFlag);

// What a pax extended header says about the next member: its path and its size, when given.
struct PaxRecords {
    bool hasPath = false;
    std::string path;
    bool hasSize = false;
    uint64_t size = 0;
};
// Parses pax records ("<length> <key>=<value>\n" each). False when a record is malformed.
bool ParsePaxRecords(std::string_view data, PaxRecords* records);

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
// ends when that position is at or past end or cannot be reached. A header that does not lie
// wholly below end, and a member whose data runs past end, are seen as PastEnd. Extended
// headers (pax x/g, GNU L/K) are not seen: a pax path or size, or a GNU long name, replaces
// the next member's own; one that cannot be read is seen as BadExtension. True when the
// archive ended, false when visit stopped the walk.
bool WalkTar(io::IByteSource& source, uint64_t end, const TarVisitor& visit);

// Length of the MD5 line that md5sum appends: 32 hex digits, two spaces, the archive's name
// (the package name without its four-character md5 ending) and a line feed.
constexpr uint64_t Md5LineLength(size_t packageNameLength) {
    return uint64_t{packageNameLength} + 31;
}

// Longest MD5 line looked for by its shape: a name up to 4096 bytes, md5sum's escape mark.
constexpr uint64_t kMaxMd5Line = 4096 + kDigestDigits + 4;

// Where the MD5 line of an MD5 package in [begin, end) of a source may start.
struct Md5LinePlaces {
    // Found by its own shape at the end: 32 hex digits, a space and a space or '*' (md5sum's
    // text and binary marks), a name of bytes other than NUL and LF, a LF; with md5sum's '\'
    // in front when there is one. The earliest such start in the last kMaxMd5Line bytes.
    bool byShape = false;
    uint64_t shape = 0;
    // Sized from the package's name (Md5LineLength), when the region holds that many bytes.
    bool byName = false;
    uint64_t name = 0;
    bool Any() const { return byShape || byName; }
};
Md5LinePlaces FindMd5Line(io::IByteSource& source, uint64_t begin, uint64_t end,
                          size_t packageNameLength);

// The MD5 check of an MD5 package: the digest of [begin, line start) against the 32 bytes at
// the line's start. The line found by its shape is tried first; when that does not match and
// the line sized from the name starts elsewhere, that one is tried too (so every package either
// rule finds stays readable). `buffer` holds CMD5::kFileChunk bytes (or the region, if smaller).
struct Md5Check {
    uint64_t lineStart = 0; // end of the hashed region: the archive ends here
    std::string computed;   // upper-case hex
    std::string expected;   // the 32 bytes at the line's start
    bool matches = false;
};
Md5Check CheckMd5Package(io::IByteSource& source, uint64_t begin, const Md5LinePlaces& places,
                         uint8_t* buffer);

// The expected digest: the next 32 bytes of the source (fewer when it ends sooner).
std::string ReadExpectedDigest(io::IByteSource& source);

// Case-insensitive comparison of the first 32 characters of two hex digests; characters missing
// from a shorter text count as NUL (and so never match a digit).
bool DigestsEqual(std::string_view computed, std::string_view expected);

} // namespace kavo::package
