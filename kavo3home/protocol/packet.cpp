// The packet layer of the download protocol: requests with their echo check, raw blocks, and
// the acknowledged chunk stream of file data (the layouts are format/packet.h). Portable code
// only.
#include <cstring>
#include <memory>
#include <new>

#include "engine/download_engine.h"
#include "format/packet.h"
#include "platform/clock.h"

namespace {

// The pause before every chunk of file data.
constexpr uint32_t CHUNK_PAUSE_MS = 10;

} // namespace

int32_t CDownloadEngine::SendRequest(uint32_t command, uint32_t subCommand,
                                     const int32_t* parameters, int parameterCount,
                                     bool expectResponse) {
    if (parameterCount < 0 || parameterCount > REQUEST_MAX_PARAMETERS ||
        (parameterCount > 0 && parameters == nullptr)) {
        return RESULT_FAILED;
    }
    RequestPacket request;
    std::memset(&request, 0, sizeof(request));
    request.command = command;
    request.subCommand = subCommand;
    for (int i = 0; i < parameterCount; ++i) {
        request.parameters[i] = parameters[i];
    }
    if (!serial.Write(reinterpret_cast<const BYTE*>(&request), sizeof(request))) {
        return RESULT_FAILED;
    }
    if (!expectResponse) {
        return 0;
    }
    ResponsePacket response;
    std::memset(&response, 0, sizeof(response));
    if (!serial.Read(reinterpret_cast<BYTE*>(&response), sizeof(response))) {
        return RESULT_FAILED;
    }
    if (response.echo == ECHO_REFUSED || response.echo != command) {
        Report(L"Rqt ID: %d Fail. (Res: 0x%08X)", DLMSG_ERROR, DLERR_CONNECTION,
               static_cast<int>(command), static_cast<unsigned>(response.echo));
        return RESULT_FAILED;
    }
    return response.result;
}

void CDownloadEngine::SendRawBlock(const void* data, uint32_t size) {
    if (!serial.Write(static_cast<const BYTE*>(data), size)) {
        return;
    }
    BYTE acknowledgement[RESPONSE_PACKET_SIZE] = {};
    serial.Read(acknowledgement, sizeof(acknowledgement));
}

bool CDownloadEngine::SendFileData(CFile& file, uint32_t size, const WCHAR* label) {
    // No exception may leave the worker: a chunk buffer that cannot be had fails the transfer.
    std::unique_ptr<BYTE[]> chunk(new (std::nothrow) BYTE[CHUNK_SIZE]);
    if (chunk == nullptr) {
        return false;
    }
    // The 10 ms before each chunk's write start where the line went quiet (at the start, after
    // the previous acknowledgement); the progress message and the chunk's file read are done
    // while it runs, so the device sees the gap as designed and nothing more.
    CKavoPacingPause pause(CHUNK_PAUSE_MS);
    uint32_t sent = 0;
    while (sent < size) {
        const uint32_t wanted = size - sent < CHUNK_SIZE ? size - sent : CHUNK_SIZE;
        const UINT got = file.Read(chunk.get(), wanted);
        if (got < wanted) {
            // The file ended (or failed) inside the range the device was promised: stop
            // instead of sending padding as data or looping for ever.
            return false;
        }
        std::memset(chunk.get() + got, 0, CHUNK_SIZE - got);
        pause.Finish();
        const bool written = serial.Write(chunk.get(), CHUNK_SIZE);
        BYTE acknowledgement[RESPONSE_PACKET_SIZE] = {};
        // The content is not examined, but an acknowledgement must come: a Read that gave up
        // waiting with nothing (a device that stopped answering) fails the chunk.
        if (!written || !serial.Read(acknowledgement, sizeof(acknowledgement)) ||
            serial.LastReadCount() == 0) {
            return false;
        }
        pause = CKavoPacingPause(CHUNK_PAUSE_MS);
        bytesSent += got;
        sent += got;
        ReportText(DLMSG_PROGRESS, static_cast<LPARAM>(bytesSent), label);
    }
    return true;
}
