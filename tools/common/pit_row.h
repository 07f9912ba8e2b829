// One partition-table entry as the tools read and write it: the nine words, then the three
// 8-bit names as texts (the byte layout itself is the library's PitEntry).
#pragma once

#include <cstdint>
#include <string>

namespace kavotools {

struct PitRow {
    int32_t entryKind = 0;
    int32_t deviceType = 0;
    int32_t identifier = 0;
    int32_t attributes = 0;
    int32_t reserved1 = 0;
    int32_t pageSize = 0;
    int32_t reserved2 = 0;
    int32_t dataOffset = 0;
    int32_t dataSize = 0;
    std::string partitionName;
    std::string fileName;
    std::string extraName;
};

} // namespace kavotools
