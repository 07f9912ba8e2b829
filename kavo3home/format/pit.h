// Partition table (PIT): the bounds of a table as received or read from a file, its entries,
// name fields, what a file record takes from the entry that names its file, and the table's
// bytes for writers. The steps (StepSetPit, StepGetPitForMapping) and the name match
// (MapPitToFiles, MatchPitEntry) are CDownloadEngine members in protocol/pit.cpp. Portable code
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/records.h"

namespace kavo::pit {

// The parts of a table are the records' byte layouts: a 28-byte header, 132-byte entries,
// 32-byte name fields.
constexpr uint32_t kHeaderSize = sizeof(PitHeader);
constexpr uint32_t kEntrySize = sizeof(PitEntry);
constexpr uint32_t kNameSize = PIT_NAME_BYTES;
// Largest table the library accepts from the device or a table file: far above any real table
// (a few dozen entries), small enough that a garbage size cannot exhaust memory.
constexpr uint32_t kMaxTableSize = 1u << 20;

// The header's entry count as written (0 or less: none); 0 for fewer than 8 bytes.
int32_t DeclaredCount(const uint8_t* table, size_t size);
// Whole entries present in size bytes behind the header.
size_t EntriesPresent(size_t size);
// Number of entries to read: the header's count (0 or less: none), but never more than the whole
// entries present in `size` received bytes.
uint32_t UsableEntryCount(const uint8_t* table, size_t size);
// Entry i of a table (i below UsableEntryCount).
PitEntry EntryAt(const uint8_t* table, uint32_t i);

// Copies a 32-byte name field; a field without a zero inside its 32 bytes is cut to 31
// characters. The destination is always zero-terminated and zero-filled behind the text.
void CopyName(char dst[kNameSize], const char src[kNameSize]);
// The text of a name field, cut as CopyName cuts it (at most 31 characters).
std::string NameText(const char field[kNameSize]);

// A file record takes the partition data of the entry that names its file: everything but its
// own place (dataOffset, dataSize) and file name.
void TakeEntry(PitEntry& record, const PitEntry& entry);

// An entry with its three names as texts: the form in which the tools show and write entries.
struct EntryRow {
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
// The row of an entry; names as NameText gives them.
EntryRow RowOf(const PitEntry& entry);
// The entry of a row: a name of 32 characters fills its field without a zero; longer names are
// cut to 32.
PitEntry EntryOf(const EntryRow& row);

// A table's bytes: the header (word0, count, zeros), then the entries in order.
std::vector<uint8_t> TableBytes(int32_t word0, int32_t count, const std::vector<PitEntry>& entries);

} // namespace kavo::pit
