// Firmware transfer: transfer-group arithmetic. The steps (StepUpdateFirmware, SendMappedPackage,
// SendDirectPackage, CopyModemImage) are CDownloadEngine members in protocol/transfer.cpp.
// Portable code only.
#pragma once

#include <cstdint>
#include <vector>

#include "format/packet.h"

namespace kavo::transfer {

constexpr uint32_t kTypeGroupLimit = 31457280;    // device types 1 and 2: 30 MiB
constexpr uint32_t kDirectGroupLimit = 104857600; // slot 1 and the modem image: 100 MiB
constexpr uint32_t kMinPageSize = 128;
constexpr char kModemImageName[] = "modem_qsc6085.bin";

// Group limit of a partitioned file. Device type 0 uses the page rule:
// (800 / (pageSize / 128)) * unit * 1024, unit = pageSize (+ 4 spare bytes per 128 when
// attributes is 1). 0 means the record cannot be sent: an unknown device type, a page size below
// 128 (the rule would divide by zero) or one so large that no whole unit fits.
uint32_t MappedGroupLimit(int32_t deviceType, int32_t pageSize, int32_t attributes);

// Length announced for a group in (102, 2): rounded up to whole chunks.
constexpr uint32_t RoundUpToChunk(uint32_t length) {
    return static_cast<uint32_t>((uint64_t{length} + CHUNK_SIZE - 1) / CHUNK_SIZE * CHUNK_SIZE);
}

struct Group {
    uint32_t length; // file bytes in the group
    bool last;       // the group ends the file
};

// The groups of a file of `size` bytes under `limit` (> 0). A file of size 0 has none.
std::vector<Group> PlanGroups(uint32_t size, uint32_t limit);

// ASCII case-insensitive test for the modem image's name.
bool IsModemImageName(const char* name);

} // namespace kavo::transfer
