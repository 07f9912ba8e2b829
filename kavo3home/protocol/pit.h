// Partition table: bounds of a received table and name-field copying. The steps (StepSetPit,
// StepGetPitForMapping) and the mapping (MapPitToFiles, MatchPitEntry) are CDownloadEngine
// members defined in pit.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo::pit {

constexpr uint32_t kHeaderSize = 28;
constexpr uint32_t kEntrySize = 132;
constexpr uint32_t kNameSize = 32;
// Largest table the library accepts from the device or a table file: far above any real table
// (a few dozen entries), small enough that a garbage size cannot exhaust memory.
constexpr uint32_t kMaxTableSize = 1u << 20;

// Number of entries to read: the header's count (0 or less: none), but never more than the whole
// entries present in `size` received bytes.
uint32_t UsableEntryCount(const uint8_t* table, uint32_t size);

// Copies a 32-byte name field; a field without a zero inside its 32 bytes is cut to 31
// characters. The destination is always zero-terminated and zero-filled behind the text.
void CopyName(char dst[kNameSize], const char src[kNameSize]);

} // namespace kavo::pit
