// Partition table: upload, read-back and the mapping of package files to partitions.
#include "protocol/pit.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/download_engine.h"

namespace kavo::pit {

namespace {

int32_t LoadLe32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                   (uint32_t(p[3]) << 24));
}

} // namespace

uint32_t UsableEntryCount(const uint8_t* table, uint32_t size) {
    if (table == nullptr || size < kHeaderSize)
        return 0;
    const int32_t count = LoadLe32(table + 4);
    if (count <= 0)
        return 0;
    const uint32_t present = (size - kHeaderSize) / kEntrySize;
    return uint32_t(count) < present ? uint32_t(count) : present;
}

void CopyName(char dst[kNameSize], const char src[kNameSize]) {
    const void* nul = std::memchr(src, '\0', kNameSize);
    const size_t len = nul ? size_t(static_cast<const char*>(nul) - src) : kNameSize - 1;
    std::memmove(dst, src, len);
    std::memset(dst + len, 0, kNameSize - len);
}

} // namespace kavo::pit

// ---- the partition-table steps -----------------------------------------------------------

namespace {

constexpr int kLinePitOpen = 1364;

// Wide text of an 8-bit name field (at most 31 characters), by the thread's ANSI code page.
void WidenName(const char field[PIT_NAME_BYTES], WCHAR* wide, int units) {
    char name[PIT_NAME_BYTES];
    kavo::pit::CopyName(name, field);
    const int n = MultiByteToWideChar(CP_ACP, 0, name, -1, wide, units);
    if (n <= 0)
        wide[0] = 0;
}

bool SaneTableSize(int64_t size) {
    return size > 0 && size <= int64_t(kavo::pit::kMaxTableSize);
}

} // namespace

bool CDownloadEngine::StepSetPit() {
    if (options.repartition == 0)
        return true;
    ReportText(DLMSG_PROGRESS, 0, L"Set Partition");
    Report(L"Set PIT file..", DLMSG_LOG, 0);
    Report(L"DO NOT TURN OFF TARGET!!", DLMSG_LOG, 0);

    std::unique_ptr<uint8_t[]> table;
    uint32_t size = 0;
    if (oneClick == 0) {
        CFile file;
        if (!file.Open(options.pitPath,
                       CFile::modeRead | CFile::shareDenyWrite | CFile::typeBinary)) {
            ReportErrorLine(DLERR_FILE_OPEN, IDS_FILE_OPEN_FAILED, kLinePitOpen);
            return false;
        }
        const ULONGLONG length = file.GetLength();
        if (!SaneTableSize(int64_t(length))) {
            file.Close();
            Report(L"Partition table size out of range: %u", DLMSG_ERROR, DLERR_PIT_READ,
                   unsigned(length > 0xFFFFFFFFull ? 0xFFFFFFFFu : length));
            return false;
        }
        size = uint32_t(length);
        table.reset(new (std::nothrow) uint8_t[size]());
        const bool whole = table && file.Read(table.get(), size) == size;
        file.Close();
        if (!whole) {
            ReportError(DLERR_PIT_READ, IDS_PIT_READ_FAILED);
            return false;
        }
    } else {
        if (!SaneTableSize(trailer.pitSize)) {
            Report(L"Partition table size out of range: %d", DLMSG_ERROR, DLERR_PIT_READ,
                   int(trailer.pitSize));
            return false;
        }
        size = uint32_t(trailer.pitSize);
        table.reset(new (std::nothrow) uint8_t[size]());
        const bool whole = table &&
                           moduleFile.Seek(trailer.pitOffset, CFile::begin) != CFile::kSeekFailed &&
                           moduleFile.Read(table.get(), size) == size;
        if (!whole) {
            ReportError(DLERR_PIT_READ, IDS_PIT_READ_FAILED);
            return false;
        }
    }

    if (SendRequest(REQ_PIT, 0, nullptr, 0, true) == RESULT_FAILED) {
        ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
        return false;
    }
    const int32_t sizeParam = int32_t(size);
    if (SendRequest(REQ_PIT, 2, &sizeParam, 1, true) == RESULT_FAILED) {
        ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
        return false;
    }
    SendRawBlock(table.get(), size);
    table.reset();
    const int32_t result = SendRequest(REQ_PIT, 3, &sizeParam, 1, true);
    if (result == RESULT_FAILED || result < 0) {
        ReportError(DLERR_PIT_UPLOAD, IDS_PIT_UPLOAD_FAILED);
        return false;
    }
    return true;
}

bool CDownloadEngine::StepGetPitForMapping() {
    Report(L"Get PIT for mapping..", DLMSG_LOG, 0);
    const int32_t size = SendRequest(REQ_PIT, 1, nullptr, 0, true);
    if (size == RESULT_FAILED || size < 0) {
        ReportError(DLERR_PIT_READ, IDS_PIT_READ_FAILED);
        return false;
    }
    if (!SaneTableSize(size)) {
        // 0 would be one part of 0 bytes; a huge size is no partition table.
        Report(L"Partition table size out of range: %d", DLMSG_ERROR, DLERR_PIT_READ, int(size));
        return false;
    }
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[uint32_t(size)]());
    if (!table) {
        ReportError(DLERR_PIT_READ, IDS_PIT_READ_FAILED);
        return false;
    }
    const uint32_t parts = PartCount(uint32_t(size));
    uint32_t remaining = uint32_t(size);
    for (uint32_t i = 0; i < parts; ++i) {
        const int32_t index = int32_t(i);
        if (SendRequest(REQ_PIT, 2, &index, 1, false) == RESULT_FAILED) {
            ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
            return false;
        }
        const uint32_t count = remaining < PART_SIZE ? remaining : PART_SIZE;
        if (!serial.Read(table.get() + PART_SIZE * i, count)) {
            ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
            return false;
        }
        remaining -= count;
    }
    if (SendRequest(REQ_PIT, 3, nullptr, 0, true) == RESULT_FAILED) {
        ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
        return false;
    }
    MapPitToFiles(table.get(), uint32_t(size));
    return true;
}

void CDownloadEngine::MapPitToFiles(const uint8_t* table, uint32_t size) {
    // Only the whole entries present are read, whatever the header's count claims.
    const uint32_t count = kavo::pit::UsableEntryCount(table, size);
    for (uint32_t i = 0; i < count; ++i) {
        PitEntry entry;
        std::memcpy(&entry, table + PitEntryOffset(i), sizeof entry);
        if (entry.entryKind != 0)
            continue;
        MatchPitEntry(entry, fileLists[0]);
        MatchPitEntry(entry, fileLists[2]);
    }
}

bool CDownloadEngine::MatchPitEntry(const PitEntry& entry, FileList& list) {
    WCHAR entryName[PIT_NAME_BYTES + 1];
    WidenName(entry.fileName, entryName, PIT_NAME_BYTES + 1);
    for (auto& record : list) {
        if (record->identifier >= 0)
            continue;
        WCHAR recordName[PIT_NAME_BYTES + 1];
        WidenName(record->fileName, recordName, PIT_NAME_BYTES + 1);
        if (_wcsicmp(recordName, entryName) != 0)
            continue;
        record->entryKind = entry.entryKind;
        record->deviceType = entry.deviceType;
        record->identifier = entry.identifier;
        record->attributes = entry.attributes;
        record->reserved1 = entry.reserved1;
        record->pageSize = entry.pageSize;
        record->reserved2 = entry.reserved2;
        kavo::pit::CopyName(record->partitionName, entry.partitionName);
        kavo::pit::CopyName(record->extraName, entry.extraName);
        return true;
    }
    return false;
}
