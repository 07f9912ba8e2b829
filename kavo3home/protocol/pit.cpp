// Partition table: upload, read-back and the mapping of package files to partitions (the table's
// layout and bounds are format/pit.h).
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/download_engine.h"
#include "engine/names.h"
#include "format/pit.h"

namespace {

constexpr int kLinePitOpen = 1364;

// Takes 64 bits so that a file length is checked before it is narrowed to uint32_t. A length too
// large for int64_t turns negative and is refused too.
bool SaneTableSize(int64_t size) {
    return size > 0 && size <= int64_t(kavo::pit::kMaxTableSize);
}

} // namespace

// Without repartitioning this is a success that sends nothing. Otherwise the whole table is loaded
// first, from the chosen file or from the module file, so a local failure ends the step before the
// first request.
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
            // The format takes 32 bits, so a longer length is shown as the largest value:
            // 5000000000 appears as 4294967295.
            Report(L"Partition table size out of range: %u", DLMSG_ERROR, DLERR_PIT_READ,
                   unsigned(length > 0xFFFFFFFFull ? 0xFFFFFFFFu : length));
            return false;
        }
        size = uint32_t(length);
        table.reset(new (std::nothrow) uint8_t[size]());
        // A failed allocation skips the read, and a short read counts as a failure, so a partial
        // table is never sent.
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
        // The order matters: allocate, move to the table's offset, then read. moduleFile is a
        // member and stays open, unlike the file above.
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
    // SendRawBlock returns nothing, so whether the table was accepted is known only from the
    // answer to the next request.
    SendRawBlock(table.get(), size);
    table.reset();
    const int32_t result = SendRequest(REQ_PIT, 3, &sizeParam, 1, true);
    // Unlike the two requests before, any negative result is a failure here, not just
    // RESULT_FAILED.
    if (result == RESULT_FAILED || result < 0) {
        ReportError(DLERR_PIT_UPLOAD, IDS_PIT_UPLOAD_FAILED);
        return false;
    }
    return true;
}

// Subcommand 1 returns the table size as its result, 2 asks for one part by index and 3 ends the
// transfer. The files are mapped only after the end was answered.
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
    for (uint32_t i = 0; i < parts; ++i) {
        const int32_t index = int32_t(i);
        if (SendRequest(REQ_PIT, 2, &index, 1, false) == RESULT_FAILED) {
            ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
            return false;
        }
        // The part arrives as raw bytes without a response packet. PartLength keeps the last read
        // inside the buffer: with 500-byte parts, a 1200-byte table ends with 200 bytes at offset
        // 1000.
        if (!serial.Read(table.get() + PART_SIZE * i, PartLength(uint32_t(size), i))) {
            ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
            return false;
        }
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
        const PitEntry entry = kavo::pit::EntryAt(table, i);
        // Only entries of kind 0 take part in the mapping.
        if (entry.entryKind != 0)
            continue;
        // Both lists are tried for each entry, so one entry can fill a record in each. The results
        // are ignored: an entry without a matching file is no error.
        MatchPitEntry(entry, fileLists[0]);
        MatchPitEntry(entry, fileLists[2]);
    }
}

// Gives the entry to the first matching record that has no identifier yet (below 0) and stops
// there. If two records share a name, one call fills only the first of them.
bool CDownloadEngine::MatchPitEntry(const PitEntry& entry, FileList& list) {
    const std::wstring entryName = kavo::names::Widen(kavo::pit::NameText(entry.fileName));
    for (auto& record : list) {
        if (record->identifier >= 0)
            continue;
        const std::wstring recordName = kavo::names::Widen(kavo::pit::NameText(record->fileName));
        // Case does not count: an entry "BOOT.BIN" matches a file "boot.bin".
        if (_wcsicmp(recordName.c_str(), entryName.c_str()) != 0)
            continue;
        kavo::pit::TakeEntry(*record, entry);
        return true;
    }
    return false;
}
