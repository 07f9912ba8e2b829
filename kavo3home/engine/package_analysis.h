// Firmware package analysis: the package kinds, tar header and size-field parsing, the MD5 line.
// The engine steps that use these (StepAnalyzeFiles and the three Analyze* routines) are members
// of CDownloadEngine and are defined in package_analysis.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo::package {

constexpr uint32_t kTarBlock = 512;
// Longest name that fits a 32-byte record name field with its terminating zero.
constexpr size_t kMaxRecordName = 31;

enum class Kind : int { None = 0, Tar = 1, Raw = 2, Md5 = 3 };

// Kind by the last three characters of the path ("TAR", "BIN", "MD5", any case); no dot needed.
Kind KindFromPath(const wchar_t* path);
// Kind of a one-click trailer slot (1, 2, 3); anything else is Kind::None.
Kind KindFromTrailer(uint16_t kind);

// The 12-byte tar size field: characters up to the first NUL, each taken as one octal digit
// (character - '0', unchecked), modulo 2^32. False when the field holds no NUL.
bool ParseOctalField(const char field[12], uint32_t* value);

enum class HeaderStatus {
    Member,   // a member header; name and size are valid
    End,      // first byte 0: end of the archive
    BadSize,  // size field without a terminating NUL
    LongName, // name of 32 or more characters: it would not fit the record unchanged
};

struct TarMember {
    std::string name;
    uint32_t size = 0;
};

HeaderStatus ParseTarHeader(const uint8_t header[kTarBlock], TarMember* member);

// Size of the member's data on disk: rounded up to whole 512-byte blocks (64-bit, no wrap).
inline uint64_t PaddedSize(uint32_t size) {
    return (uint64_t(size) + kTarBlock - 1) / kTarBlock * kTarBlock;
}

// Length of the MD5 line that md5sum appends: 32 hex digits, two spaces, the archive's name
// (the package name without its four-character md5 ending) and a line feed.
inline uint64_t Md5LineLength(size_t packageNameLength) {
    return uint64_t(packageNameLength) + 31;
}

// A raw file's name (without directory) as the 8-bit record name, by the ANSI code page. False
// when it needs more than 31 bytes, or does not convert at all.
bool RecordNameFromWide(const wchar_t* wide, std::string* name);

// Case-insensitive comparison of the first 32 characters of two hex digests.
bool DigestsEqual(const char* computed, const char* expected);

} // namespace kavo::package
