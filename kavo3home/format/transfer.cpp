// Firmware transfer: group limits, group plans and the modem image's name.
#include "format/transfer.h"

#include <cstddef>

namespace kavo::transfer {

// Works out how much of a file may go into one transfer group, cuts the file into such groups and
// recognises the modem image by name. A limit of 0 from the first function yields an empty plan in
// PlanGroups.
uint32_t MappedGroupLimit(int32_t deviceType, int32_t pageSize, int32_t attributes) {
    if (deviceType == 1 || deviceType == 2)
        return kTypeGroupLimit;
    if (deviceType != 0 || pageSize < int32_t(kMinPageSize))
        return 0;
    const uint32_t page = uint32_t(pageSize);
    const uint32_t blocksOf128 = page / 128;
    // Page 2048 with attributes 1: 16 blocks, unit 2048 + 64 = 2112, limit 50 * 2112 * 1024 =
    // 108134400.
    const uint32_t unit = (attributes == 1) ? page + blocksOf128 * 4 : page;
    const uint64_t limit = uint64_t(800 / blocksOf128) * unit * 1024;
    return limit > 0xFFFFFFFFull ? 0 : uint32_t(limit);
}

std::vector<Group> PlanGroups(uint32_t size, uint32_t limit) {
    std::vector<Group> groups;
    // A zero limit would make every group empty and the loop below endless.
    if (limit == 0)
        return groups;
    uint32_t done = 0;
    while (done < size) {
        const uint32_t length = (size - done < limit) ? size - done : limit;
        done += length;
        groups.push_back({length, done == size});
    }
    return groups;
}

bool IsModemImageName(const char* name) {
    const size_t n = sizeof(kModemImageName) - 1;
    // Includes index n, so the NUL must match too.
    for (size_t i = 0; i <= n; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kModemImageName[i])
            return false;
    }
    return true;
}

} // namespace kavo::transfer
