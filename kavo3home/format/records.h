// Records shared by the whole library and its tools: the partition-table layout (PitHeader,
// PitEntry, also the per-file record of the engine's file lists) and the one-click trailer of a
// library file. These structs are the byte layouts themselves (little-endian, no padding), so a
// table or trailer is read by copying its bytes into them. Portable code only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little, "records are read as stored bytes");

// Header of a partition table (PIT). Only the entry count is interpreted.
struct PitHeader {
    int32_t unknown0;
    int32_t entryCount; // 0 or less: no entries
    uint8_t unknown8[20];
};
static_assert(sizeof(PitHeader) == 28);
static_assert(offsetof(PitHeader, entryCount) == 4);

constexpr int PIT_NAME_BYTES = 32;          // 8-bit names: at most 31 characters and a zero
constexpr int32_t PIT_UNMAPPED = INT32_MIN; // 0x80000000: a file record not mapped yet

// A partition-table entry, and the per-file record of the engine's file lists.
// Entry i of a table starts at offset sizeof(PitHeader) + i * sizeof(PitEntry).
struct PitEntry {
    int32_t entryKind;  // only kind 0 entries are mapped to files
    int32_t deviceType; // chooses the transfer-group size rule
    int32_t identifier; // partition id; negative in a file record: not mapped
    int32_t attributes; // 1: 4 spare bytes per 128 bytes (device type 0)
    int32_t reserved1;
    int32_t pageSize;
    int32_t reserved2;
    uint32_t dataOffset; // file record: offset of the data in its package (or library) file
    uint32_t dataSize;   // file record: size of the file
    char partitionName[PIT_NAME_BYTES];
    char fileName[PIT_NAME_BYTES];
    char extraName[PIT_NAME_BYTES];
};
static_assert(sizeof(PitEntry) == 132);
static_assert(offsetof(PitEntry, dataOffset) == 28);
static_assert(offsetof(PitEntry, dataSize) == 32);
static_assert(offsetof(PitEntry, partitionName) == 36);
static_assert(offsetof(PitEntry, fileName) == 68);
static_assert(offsetof(PitEntry, extraName) == 100);

// Byte offset of entry i inside a partition table.
constexpr size_t PitEntryOffset(size_t i) {
    return sizeof(PitHeader) + i * sizeof(PitEntry);
}
static_assert(PitEntryOffset(2) == 292);

// A new file record: zero except identifier (unmapped), offset, size and name (set by the caller).
inline std::unique_ptr<PitEntry> NewFileRecord() {
    auto record = std::make_unique<PitEntry>(); // value-initialised: all zero
    record->identifier = PIT_UNMAPPED;
    return record;
}

// The file records of one package slot, in the order analysis found them; each record is
// allocated on its own and owned by the list.
using FileList = std::vector<std::unique_ptr<PitEntry>>;

// One package carried inside a one-click library file.
struct OneClickPackage {
    int32_t offset; // first byte of the package in the library file
    int32_t size;   // 0: slot empty
    uint16_t kind;  // 1 tar, 2 raw file, 3 tar with an MD5 line
    char name[66];  // NUL-terminated 8-bit file name of the package
};
static_assert(sizeof(OneClickPackage) == 76);

constexpr size_t ONE_CLICK_TRAILER_SIZE = 352;
constexpr int ONE_CLICK_MAGIC_UNITS = 32;
// The magic text, UTF-16 in the file whatever the platform's wide character is.
constexpr char16_t ONE_CLICK_MAGIC[] = u"Kavo3 One Click Download";

// The last 352 bytes of a one-click library file (little-endian file format); read and written
// by format/trailer.h.
struct OneClickTrailer {
    int32_t pitOffset;
    int32_t pitSize;
    int32_t repartition;
    OneClickPackage package0;
    int32_t transferParamB;
    int32_t transferParamA;
    OneClickPackage package1;
    OneClickPackage package2;
    uint8_t reserved[36];
    char16_t magic[ONE_CLICK_MAGIC_UNITS];
    int32_t extraEndRequest;

    // Package slot k (0 to 2), or null for any other k.
    const OneClickPackage* PackageSlot(int k) const {
        switch (k) {
        case 0:
            return &package0;
        case 1:
            return &package1;
        case 2:
            return &package2;
        default:
            return nullptr;
        }
    }
    OneClickPackage* PackageSlot(int k) {
        return const_cast<OneClickPackage*>(std::as_const(*this).PackageSlot(k));
    }
    // True when magic holds exactly the one-click text (case-sensitive, NUL-terminated).
    bool HasMagic() const;
    // Writes the one-click text and its NUL into magic (the rest of the field stays as it is).
    void SetMagic();
};
static_assert(offsetof(OneClickTrailer, pitSize) == 4);
static_assert(offsetof(OneClickTrailer, repartition) == 8);
static_assert(offsetof(OneClickTrailer, package0) == 12);
static_assert(offsetof(OneClickTrailer, transferParamB) == 88);
static_assert(offsetof(OneClickTrailer, transferParamA) == 92);
static_assert(offsetof(OneClickTrailer, package1) == 96);
static_assert(offsetof(OneClickTrailer, package2) == 172);
static_assert(offsetof(OneClickTrailer, reserved) == 248);
static_assert(offsetof(OneClickTrailer, magic) == 284);
static_assert(offsetof(OneClickTrailer, extraEndRequest) == 348);
static_assert(sizeof(OneClickTrailer) == ONE_CLICK_TRAILER_SIZE);
