// Firmware transfer: the transfer steps (the group arithmetic is format/transfer.h).
#include <array>
#include <cstring>
#include <string>

#include "engine/download_engine.h"
#include "engine/names.h"
#include "format/pit.h"
#include "format/transfer.h"

namespace {

// A fixed number handed to ReportErrorLine, not the position of the call in this source, so it
// stays the same when lines move.
constexpr int kLinePackageOpen = 1505;

using kavo::pit::NameText;
using kavo::transfer::Group;

// Decides by file name alone, without looking at the partition data, so a modem image needs no
// table entry.
bool IsModemRecord(const PitEntry& record) {
    return kavo::transfer::IsModemImageName(NameText(record.fileName).c_str());
}

// A record of slot 0 or 2 that cannot be sent: no partition-table entry named its file, or its
// partition data gives no usable group size. Reports why (naming the file) and returns false.
bool CheckMappedRecord(CDownloadEngine& engine, const PitEntry& record) {
    if (IsModemRecord(record))
        return true;
    if (record.identifier < 0) {
        const std::wstring name = kavo::names::Widen(NameText(record.fileName));
        engine.ReportText(DLMSG_ERROR, DLERR_TRANSFER,
                          (L"Not in partition table: " + name).c_str());
        return false;
    }
    // The group limit matters only where there is data to split, so an empty record passes even if
    // its limit is 0. SendGroups can therefore be called with size and limit both 0.
    if (record.dataSize != 0 && kavo::transfer::MappedGroupLimit(record.deviceType, record.pageSize,
                                                                 record.attributes) == 0) {
        engine.ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
        return false;
    }
    return true;
}

} // namespace

// The three requests and the data of every group of one file. endWords(group) gives the words of
// the (102, 3) request.
template <typename EndWords>
static bool SendGroups(CDownloadEngine& engine, CFile& file, uint32_t size, uint32_t limit,
                       const WCHAR* label, EndWords endWords, bool modem) {
    // The callers have placed the file at the record's data. There is no seek between groups:
    // SendFileData gets only a length and reads on from where the file stands.
    for (const Group& group : kavo::transfer::PlanGroups(size, limit)) {
        if (engine.SendRequest(REQ_FILE, 0, nullptr, 0, true) == RESULT_FAILED) {
            engine.ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
            return false;
        }
        // The announced length is rounded up to whole chunks, while the end request carries the
        // exact group.length, so the two differ when a group does not end on a chunk boundary.
        const int32_t announced = int32_t(kavo::transfer::RoundUpToChunk(group.length));
        if (engine.SendRequest(REQ_FILE, 2, &announced, 1, true) == RESULT_FAILED) {
            engine.ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
            return false;
        }
        if (!engine.SendFileData(file, group.length, label)) {
            engine.ReportError(DLERR_FILE_DATA, IDS_TRANSFER_FAILED);
            return false;
        }
        // These lines must precede the end request, because SendRequest returns only with its
        // result, and "Copy done" is reported after that.
        if (modem) {
            engine.Report(L"Copy modem binary from AP to QSC.", DLMSG_LOG, 0);
            engine.Report(L"Please wait about 1 min.", DLMSG_LOG, 0);
        }
        // Kept in a local so that the array lives until SendRequest has returned; its length, 5 or
        // 8, sets the number of words sent.
        const auto words = endWords(group);
        if (engine.SendRequest(REQ_FILE, 3, words.data(), int(words.size()), true) ==
            RESULT_FAILED) {
            engine.ReportError(DLERR_TRANSFER, IDS_TRANSFER_FAILED);
            return false;
        }
        if (modem)
            engine.Report(L"Copy done", DLMSG_LOG, 0);
    }
    return true;
}

// Offsets count from the start of the file, also in one-click mode, where the three packages share
// moduleFile.
static bool SeekToRecord(CDownloadEngine& engine, CFile& file, const PitEntry& record) {
    if (file.Seek(LONGLONG(record.dataOffset), CFile::begin) == CFile::kSeekFailed) {
        engine.ReportError(DLERR_FILE_DATA, IDS_TRANSFER_FAILED);
        return false;
    }
    return true;
}

bool CDownloadEngine::StepUpdateFirmware() {
    Report(L"Firmware update start..", DLMSG_START, LPARAM(totalBytes));
    // Every partitioned file must be sendable before the first byte goes out: a firmware
    // written half-way is worse than none.
    for (int slot : {0, 2})
        for (const auto& record : fileLists[slot])
            if (!CheckMappedRecord(*this, *record))
                return false;

    // In one-click mode the packages lie inside moduleFile, and one with a trailer size of 0 is
    // skipped. The order is the same as for separate files, 0, 1, 2, and the first failure stops
    // the rest.
    if (oneClick != 0) {
        if (trailer.package0.size != 0 && !SendMappedPackage(moduleFile, fileLists[0]))
            return false;
        if (trailer.package1.size != 0 && !SendDirectPackage(moduleFile, fileLists[1]))
            return false;
        if (trailer.package2.size != 0 && !SendMappedPackage(moduleFile, fileLists[2]))
            return false;
        return true;
    }
    for (int i = 0; i < KAVO_PACKAGE_SLOTS; ++i) {
        if (options.pathSet[i] == 0)
            continue;
        CFile file;
        // Other programs may read the file while it is sent but not write to it, so the offsets
        // and sizes in the records keep matching the data.
        if (!file.Open(options.paths[i],
                       CFile::modeRead | CFile::shareDenyWrite | CFile::typeBinary)) {
            ReportErrorLine(DLERR_FILE_OPEN, IDS_FILE_OPEN_FAILED, kLinePackageOpen);
            return false;
        }
        bool ok = false;
        if (i == 0 || i == 2) {
            ok = SendMappedPackage(file, fileLists[i]);
        } else if (i == 1) {
            ok = SendDirectPackage(file, fileLists[1]);
        } else {
            // A path set for a slot above 2 is an error and is not skipped silently.
            file.Close();
            Report(L"Package slot %d cannot be sent", DLMSG_ERROR, DLERR_TRANSFER, i);
            return false;
        }
        file.Close();
        if (!ok)
            return false;
    }
    return true;
}

bool CDownloadEngine::SendMappedPackage(CFile& file, FileList& list) {
    // CopyModemImage sends every modem image of the list: at the first one met, once, so that a
    // package with two of them (names that differ in case) sends each once, as announced.
    bool modemSent = false;
    for (const auto& record : list) {
        // Each record needs its own seek, because sending the modem images moves the file to their
        // data and away from the next record.
        if (!SeekToRecord(*this, file, *record))
            return false;
        if (IsModemRecord(*record)) {
            if (!modemSent && !CopyModemImage(file, list))
                return false;
            modemSent = true;
            continue;
        }
        // Repeats the check made before the transfer, so that past this point the limit is not 0
        // for a record with data.
        if (!CheckMappedRecord(*this, *record))
            return false;
        const uint32_t limit = kavo::transfer::MappedGroupLimit(
            record->deviceType, record->pageSize, record->attributes);
        ReportTextA(DLMSG_LOG, 0, NameText(record->fileName).c_str());
        const std::wstring label = kavo::names::Widen(NameText(record->partitionName));
        const PitEntry& r = *record;
        const int32_t paramA = options.transferParamA, paramB = options.transferParamB;
        if (!SendGroups(
                *this, file, r.dataSize, limit, label.c_str(),
                [&](const Group& g) {
                    // The exact group length comes second, and the sixth word is 1 only for the
                    // last group: a file of two groups gives 0, then 1.
                    return std::array<int32_t, 8>{0,
                                                  int32_t(g.length),
                                                  r.entryKind,
                                                  r.deviceType,
                                                  r.identifier,
                                                  g.last ? 1 : 0,
                                                  paramA,
                                                  paramB};
                },
                false))
            return false;
    }
    return true;
}

// Sends without partition data: no mapping is required, the group limit is a constant, and the
// first end word is 1 where SendMappedPackage has 0. The last-group flag stands at the end here,
// and the label is the file name instead of the partition name.
bool CDownloadEngine::SendDirectPackage(CFile& file, FileList& list) {
    bool modemSent = false; // as in SendMappedPackage
    for (const auto& record : list) {
        if (!SeekToRecord(*this, file, *record))
            return false;
        if (IsModemRecord(*record)) {
            if (!modemSent && !CopyModemImage(file, list))
                return false;
            modemSent = true;
            continue;
        }
        ReportTextA(DLMSG_LOG, 0, NameText(record->fileName).c_str());
        const std::wstring label = kavo::names::Widen(NameText(record->fileName));
        const int32_t paramA = options.transferParamA, paramB = options.transferParamB;
        if (!SendGroups(
                *this, file, record->dataSize, kavo::transfer::kDirectGroupLimit, label.c_str(),
                [&](const Group& g) {
                    return std::array<int32_t, 5>{1, int32_t(g.length), paramA, paramB,
                                                  g.last ? 1 : 0};
                },
                false))
            return false;
    }
    return true;
}

// Sends every modem image in the list, so it must not be called once per modem record; modemSent
// in both senders prevents that. A list without one sends nothing and returns true.
bool CDownloadEngine::CopyModemImage(CFile& file, FileList& list) {
    for (const auto& record : list) {
        if (!IsModemRecord(*record))
            continue;
        if (!SeekToRecord(*this, file, *record))
            return false;
        ReportTextA(DLMSG_LOG, 0, NameText(record->fileName).c_str());
        const std::wstring label = kavo::names::Widen(NameText(record->fileName));
        const int32_t paramA = options.transferParamA, paramB = options.transferParamB;
        if (!SendGroups(
                *this, file, record->dataSize, kavo::transfer::kDirectGroupLimit, label.c_str(),
                [&](const Group& g) {
                    // The last word is -1 for every group, where SendDirectPackage has its
                    // last-group flag, and the first word is 0 instead of 1.
                    return std::array<int32_t, 5>{0, int32_t(g.length), paramA, paramB,
                                                  int32_t(0xFFFFFFFFu)};
                },
                true))
            return false;
    }
    return true;
}
