// kavo-oneclick: makes a one-click library: a copy of the library file with up to three packages
// and a partition table appended, described by the 352-byte trailer at the very end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/trailer.h"

namespace oneclick {

// The trailer's layout is the library's OneClickTrailer (format/trailer.h).
constexpr size_t kTrailerSize = ONE_CLICK_TRAILER_SIZE;
constexpr size_t kSlotNameBytes = kavo::trailer::kNameBytes; // NUL-terminated 8-bit name

struct Slot {
    std::string path;  // package file; empty: slot unused
    uint16_t kind = 0; // 1 tar, 2 raw, 3 tar + MD5 line; 0: from the name's ending
    std::string name;  // stored name; empty: the package's file name without directory
};

struct Request {
    std::string library;
    std::string output;
    std::string pit; // partition-table file; empty: none
    Slot slots[3];
    int32_t repartition = 0;
    int32_t transferParamA = 0;
    int32_t transferParamB = 0;
    int32_t extraEndRequest = 1;
};

// Where the builder put things (byte offsets in the output file).
struct Layout {
    int32_t offset[3] = {0, 0, 0};
    int32_t size[3] = {0, 0, 0};
    uint16_t kind[3] = {0, 0, 0};
    std::string name[3];
    int32_t pitOffset = 0;
    int32_t pitSize = 0;
};

// Kind by the last three characters of a name ("tar", "bin", "md5", any case), else 0: the
// library's rule for package paths.
uint16_t KindFromName(const std::string& name);

// The trailer bytes for a layout and the request's option values (little-endian).
std::vector<uint8_t> MakeTrailer(const Request& request, const Layout& layout);

// True when the last 352 bytes of the file at path carry the one-click magic.
bool HasTrailer(const std::string& path);

// Writes the output file. False with a message in error (the output is removed then).
bool Build(const Request& request, Layout* layout, std::string* error);

} // namespace oneclick
