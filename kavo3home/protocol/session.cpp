// The session frame around the data steps: handshake, initialisation, end of session.
// Portable code only.
#include <cstring>

#include "engine/download_engine.h"
#include "format/packet.h"
#include "platform/clock.h"

bool CDownloadEngine::StepSetupConnection() {
    Report(L"SetupConnection..", DLMSG_LOG, 0);
    if (!serial.Open(portNumber)) {
        ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
        return false;
    }
    if (!serial.Write(reinterpret_cast<const BYTE*>(HANDSHAKE_GREETING), HANDSHAKE_BYTES)) {
        ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
        return false;
    }
    char answer[HANDSHAKE_BYTES + 4] = {};
    if (!serial.Read(reinterpret_cast<BYTE*>(answer), HANDSHAKE_BYTES)) {
        ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
        return false;
    }
    if (std::strcmp(answer, HANDSHAKE_REPLY) != 0) {
        // No session: the host must see a failure, not only the log line of this step.
        ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
        return false;
    }
    return true;
}

bool CDownloadEngine::StepInitialize() {
    Report(L"Initialzation..", DLMSG_LOG, 0);
    SendRequest(REQ_INIT, 0, nullptr, 0, true);
    if (options.useCustomDelay != 0 && options.dumpMode == 0) {
        finishDelaySeconds = options.customDelaySeconds;
    } else {
        finishDelaySeconds = 1;
    }
    if (options.dumpMode == 0) {
        const int32_t total = static_cast<int32_t>(totalBytes);
        SendRequest(REQ_INIT, 2, &total, 1, true);
    }
    return true;
}

bool CDownloadEngine::StepEndSession() {
    if (SendRequest(REQ_END, 0, nullptr, 0, true) == RESULT_FAILED) {
        ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
        return false;
    }
    KavoSleepBudgetMs(1000);
    Report(nullptr, DLMSG_END_NOTICE, 102);
    if (options.extraEndRequest != 0) {
        if (SendRequest(REQ_END, 1, nullptr, 0, true) == RESULT_FAILED) {
            ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
            return false;
        }
    }
    serial.Close();
    // A negative delay from the options means none; the product is taken in 64 bits so a
    // large one cannot wrap.
    const long long delayMs =
        finishDelaySeconds > 0 ? static_cast<long long>(finishDelaySeconds) * 1000 : 0;
    KavoSleepBudgetMs(delayMs > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<DWORD>(delayMs));
    Report(L"Completed..", DLMSG_COMPLETED, 0);
    return true;
}
