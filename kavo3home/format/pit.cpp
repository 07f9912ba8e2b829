// Partition table: bounds, entries, name fields and table bytes.
#include "format/pit.h"

#include <cstring>

#include "format/bytes.h"

namespace kavo::pit {

namespace {

// Reads and writes partition tables as plain bytes, copying between the buffer and the record
// structs. Reading starts with the bounds: UsableEntryCount limits the header's count to the
// entries really present, and EntryAt relies on its caller to stay below that number. Rows turn an
// entry's name fields into strings and back, and TableBytes puts entries behind a new header.
// Nothing here keeps state between calls.
constexpr size_t kCountOffset = offsetof(PitHeader, entryCount);

// Unlike CopyName, this uses all 32 bytes: a text of 32 or more characters leaves the field
// without a zero. Clearing first zero-fills the rest behind a shorter one.
void PutName(char (&field)[PIT_NAME_BYTES], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), text.size() < sizeof field ? text.size() : sizeof field);
}

} // namespace

int32_t DeclaredCount(const uint8_t* table, size_t size) {
    // Only the bytes up to the end of the count are needed, so a 27-byte buffer still yields a
    // count although it holds no whole header.
    if (table == nullptr || size < kCountOffset + 4)
        return 0;
    return bytes::LoadLe32Signed(table + kCountOffset);
}

size_t EntriesPresent(size_t size) {
    // The check keeps the unsigned subtraction from wrapping, and the division drops a partial
    // entry: 28 + 131 bytes give 0.
    return size < kHeaderSize ? 0 : (size - kHeaderSize) / kEntrySize;
}

uint32_t UsableEntryCount(const uint8_t* table, size_t size) {
    if (table == nullptr || size < kHeaderSize)
        return 0;
    const int32_t count = DeclaredCount(table, size);
    if (count <= 0)
        return 0;
    const size_t present = EntriesPresent(size);
    // The count is positive here, so the cast keeps its value. A count of INT32_MAX in 1000 bytes
    // gives (1000 - 28) / 132 = 7.
    return static_cast<size_t>(count) < present ? static_cast<uint32_t>(count)
                                                : static_cast<uint32_t>(present);
}

PitEntry EntryAt(const uint8_t* table, uint32_t i) {
    PitEntry entry;
    // Copying avoids any demand on the alignment of the table buffer. There is no bounds check.
    std::memcpy(&entry, table + PitEntryOffset(i), sizeof entry);
    return entry;
}

void CopyName(char dst[kNameSize], const char src[kNameSize]) {
    const void* nul = std::memchr(src, '\0', kNameSize);
    // At most 31, so the fill below always writes at least one zero.
    const size_t len =
        nul ? static_cast<size_t>(static_cast<const char*>(nul) - src) : kNameSize - 1;
    std::memmove(dst, src, len);
    std::memset(dst + len, 0, kNameSize - len);
}

std::string NameText(const char field[kNameSize]) {
    char name[kNameSize];
    // The copy guarantees the terminator that the string constructor needs; the raw field may have
    // none.
    CopyName(name, field);
    return std::string(name);
}

void TakeEntry(PitEntry& record, const PitEntry& entry) {
    record.entryKind = entry.entryKind;
    record.deviceType = entry.deviceType;
    // This replaces the PIT_UNMAPPED that NewFileRecord sets.
    record.identifier = entry.identifier;
    record.attributes = entry.attributes;
    record.reserved1 = entry.reserved1;
    record.pageSize = entry.pageSize;
    record.reserved2 = entry.reserved2;
    CopyName(record.partitionName, entry.partitionName);
    CopyName(record.extraName, entry.extraName);
}

EntryRow RowOf(const PitEntry& entry) {
    EntryRow row;
    row.entryKind = entry.entryKind;
    row.deviceType = entry.deviceType;
    row.identifier = entry.identifier;
    row.attributes = entry.attributes;
    row.reserved1 = entry.reserved1;
    row.pageSize = entry.pageSize;
    row.reserved2 = entry.reserved2;
    // Values from 2^31 up show as negative in a row; EntryOf casts them back to the same bits.
    row.dataOffset = static_cast<int32_t>(entry.dataOffset);
    row.dataSize = static_cast<int32_t>(entry.dataSize);
    row.partitionName = NameText(entry.partitionName);
    row.fileName = NameText(entry.fileName);
    row.extraName = NameText(entry.extraName);
    return row;
}

PitEntry EntryOf(const EntryRow& row) {
    PitEntry entry{};
    entry.entryKind = row.entryKind;
    entry.deviceType = row.deviceType;
    entry.identifier = row.identifier;
    entry.attributes = row.attributes;
    entry.reserved1 = row.reserved1;
    entry.pageSize = row.pageSize;
    entry.reserved2 = row.reserved2;
    entry.dataOffset = static_cast<uint32_t>(row.dataOffset);
    entry.dataSize = static_cast<uint32_t>(row.dataSize);
    PutName(entry.partitionName, row.partitionName);
    PutName(entry.fileName, row.fileName);
    PutName(entry.extraName, row.extraName);
    return entry;
}

std::vector<uint8_t> TableBytes(int32_t word0, int32_t count,
                                const std::vector<PitEntry>& entries) {
    // The offset just behind the last entry is the table's size: 292 bytes for two entries, 28 for
    // none, so the header always fits.
    std::vector<uint8_t> out(PitEntryOffset(entries.size()), 0);
    bytes::StoreLe32(out.data(), word0);
    // The count is written as given and is not checked against the number of entries.
    bytes::StoreLe32(out.data() + kCountOffset, count);
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(out.data() + PitEntryOffset(i), &entries[i], sizeof(PitEntry));
    return out;
}

} // namespace kavo::pit
