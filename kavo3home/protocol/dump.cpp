// Dump mode: reading device data back into the dump file.
#include <cstring>

#include "engine/download_engine.h"
#include "format/dump.h"
#include "format/packet.h"

namespace {

constexpr int kLineDumpCreate = 1583;

} // namespace

bool CDownloadEngine::StepDump() {
    CFile dumpFile;
    if (!dumpFile.Open(options.dumpPath, CFile::modeCreate | CFile::modeWrite |
                                             CFile::shareExclusive | CFile::typeBinary)) {
        ReportErrorLine(DLERR_FILE_OPEN, IDS_FILE_OPEN_FAILED, kLineDumpCreate);
        return false;
    }
    Report(L"Dump start..", DLMSG_LOG, 0);
    const int32_t params[2] = {options.dumpParam1, options.dumpParam2};
    const int32_t size = SendRequest(REQ_FILE, 1, params, 2, true);
    if (size == RESULT_FAILED || size < 0) {
        // The empty file stays. A refusal with the right echo has no report of its own yet, and
        // a run must never end failed without one.
        dumpFile.Close();
        ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
        return false;
    }
    // A dump of 0 bytes has no parts: the file stays empty and no progress is reported.
    const uint32_t total = uint32_t(size);
    const uint32_t parts = PartCount(total);
    uint8_t part[PART_SIZE];
    uint32_t done = 0;
    for (uint32_t i = 0; i < parts; ++i) {
        const int32_t index = int32_t(i);
        const uint32_t count = PartLength(total, i);
        std::memset(part, 0, sizeof part);
        uint32_t got = 0;
        if (SendRequest(REQ_FILE, 2, &index, 1, false) != RESULT_FAILED && serial.Read(part, count))
            got = serial.LastReadCount();
        // Only bytes that really arrived go into the file: a short or missing part ends the
        // dump instead of repeating the previous part's bytes in its place.
        if (got != 0 && !dumpFile.Write(part, got)) {
            dumpFile.Close();
            Report(L"Dump file write failed at part %u", DLMSG_ERROR, DLERR_FILE_OPEN, i);
            return false;
        }
        done += got;
        if (got < count) {
            dumpFile.Close();
            Report(L"Dump part %u short: %u of %u bytes", DLMSG_ERROR, DLERR_TRANSFER, i, got,
                   count);
            return false;
        }
        ReportText(DLMSG_PROGRESS, LPARAM(kavo::dump::Percent(done, total)), options.dumpPath);
    }
    SendRequest(REQ_FILE, 3, nullptr, 0, true);
    dumpFile.Close();
    return true;
}
