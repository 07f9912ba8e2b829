// CDownloadEngine: construction and one-click detection, host reporting, the step runner and
// the worker thread. Portable code only: every system name comes from platform/win32_api.h.
#include "engine/download_engine.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "engine/file_source.h"
#include "format/trailer.h"

namespace {

constexpr WCHAR kCutMarker[] = L"...";

// Cuts text (already NUL-terminated inside a larger buffer) to fit KAVO_TEXT_UNITS, marking the
// cut with "..." so the host can see that something is missing.
void FitHostText(const WCHAR* text, size_t length, WCHAR (&out)[KAVO_TEXT_UNITS]) {
    std::memset(out, 0, sizeof(out));
    if (length < static_cast<size_t>(KAVO_TEXT_UNITS)) {
        std::wmemcpy(out, text, length);
        return;
    }
    constexpr size_t keep = KAVO_TEXT_UNITS - 1 - (sizeof(kCutMarker) / sizeof(WCHAR) - 1);
    std::wmemcpy(out, text, keep);
    std::wmemcpy(out + keep, kCutMarker, sizeof(kCutMarker) / sizeof(WCHAR) - 1);
}

} // namespace

void CDownloadEngine::SleepPause(DWORD ms) {
    Sleep(ms);
}

CDownloadEngine::CDownloadEngine(HWND hostWindow_, int32_t portNumber_)
    : hostWindow(hostWindow_), portNumber(portNumber_), bytesSent(0), totalBytes(0), options{},
      finishDelaySeconds(0), serial(), fileLists(), oneClick(0), modulePath{}, trailer{} {
    serial.configureLine = TRUE;
    Report(L"Kavo v.3 engine (ID:%d)..", DLMSG_LOG, 0, portNumber);
    GetModuleFileNameW(AfxGetInstanceHandle(), modulePath, KAVO_PATH_UNITS);
    modulePath[KAVO_PATH_UNITS - 1] = 0;
    DetectOneClick(modulePath);
}

CDownloadEngine::~CDownloadEngine() {
    for (FileList& list : fileLists) {
        list.clear();
    }
    if (moduleFile.IsOpen()) {
        moduleFile.Close();
    }
    serial.Close(); // false when it was not open
}

void CDownloadEngine::DetectOneClick(const WCHAR* path) {
    oneClick = 0;
    if (moduleFile.IsOpen()) {
        moduleFile.Close();
    }
    CFileException failure;
    if (!moduleFile.Open(path, CFile::modeRead | CFile::shareDenyNone, &failure)) {
        WCHAR text[KAVO_TEXT_UNITS] = {};
        failure.GetErrorMessage(text, KAVO_TEXT_UNITS);
        AfxMessageBox(text, MB_OK);
        return;
    }
    CFileSource source(moduleFile);
    trailer = kavo::trailer::ReadTrailer(source, moduleFile.GetLength());
    if (trailer.HasMagic()) {
        oneClick = 1;
    } else {
        moduleFile.Close();
    }
}

const CDownloadEngine::Step* CDownloadEngine::NormalSteps(int* count) {
    static const Step steps[] = {
        &CDownloadEngine::StepAnalyzeFiles,     &CDownloadEngine::StepSetupConnection,
        &CDownloadEngine::StepInitialize,       &CDownloadEngine::StepSetPit,
        &CDownloadEngine::StepGetPitForMapping, &CDownloadEngine::StepUpdateFirmware,
        &CDownloadEngine::StepEndSession,
    };
    *count = static_cast<int>(sizeof(steps) / sizeof(steps[0]));
    return steps;
}

const CDownloadEngine::Step* CDownloadEngine::DumpSteps(int* count) {
    static const Step steps[] = {
        &CDownloadEngine::StepSetupConnection,
        &CDownloadEngine::StepInitialize,
        &CDownloadEngine::StepDump,
        &CDownloadEngine::StepEndSession,
    };
    *count = static_cast<int>(sizeof(steps) / sizeof(steps[0]));
    return steps;
}

bool CDownloadEngine::RunSteps() {
    int count = 0;
    const Step* steps = options.dumpMode != 0 ? DumpSteps(&count) : NormalSteps(&count);
    return RunStepList(steps, count);
}

bool CDownloadEngine::RunStepList(const Step* steps, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const unsigned errorsBefore = errorsReported;
        if (!(this->*steps[i])()) {
            // A failed run must never reach the host without an error: a step that failed
            // silently still gets a connection-level failure report.
            if (errorsReported == errorsBefore) {
                ReportError(DLERR_CONNECTION, IDS_CONNECTION_FAILED);
            }
            ok = false;
            break;
        }
        stepPause(STEP_PAUSE_MS);
    }
    if (oneClick == 1 && moduleFile.IsOpen()) {
        moduleFile.Close();
    }
    return ok;
}

UINT CDownloadEngine::DownloadThreadProc(LPVOID param) {
    auto* engine = static_cast<CDownloadEngine*>(param);
    const bool ok = engine->RunSteps();
    const HWND engineWindow = engine->hostWindow;
    delete engine;

    // The final message goes to the framework's main window of this thread; a worker thread
    // of a library usually has none, and then the engine's host window stands in for it.
    HWND target = AfxGetThreadMainHwnd();
    if (target == nullptr) {
        target = engineWindow;
    }
    static const WCHAR completed[] = L"Completed..";
    SendMessageW(target, DLMSG_COMPLETED, reinterpret_cast<WPARAM>(completed), 0);
    AfxEndThread(ok ? 0 : 1);
}

void CDownloadEngine::SendHostText(UINT messageId, LPARAM lParam, const WCHAR* text,
                                   size_t length) {
    WCHAR buffer[KAVO_TEXT_UNITS];
    FitHostText(text, length, buffer);
    if (messageId == DLMSG_ERROR) {
        ++errorsReported;
    }
    SendMessageW(hostWindow, messageId, reinterpret_cast<WPARAM>(buffer), lParam);
}

void CDownloadEngine::Report(const WCHAR* format, UINT messageId, LPARAM lParam, ...) {
    // One unit more than a host text, so a text that does not fit shows as cut.
    WCHAR text[KAVO_TEXT_UNITS + 1] = {};
    size_t length = 0;
    if (format != nullptr) {
        va_list args;
        va_start(args, lParam);
        const int written = _vsnwprintf_s(text, KAVO_TEXT_UNITS + 1, _TRUNCATE, format, args);
        va_end(args);
        length = written >= 0 ? static_cast<size_t>(written) : std::wcslen(text);
    }
    SendHostText(messageId, lParam, text, length);
}

void CDownloadEngine::ReportText(UINT messageId, LPARAM lParam, const WCHAR* text) {
    if (text == nullptr) {
        text = L"";
    }
    SendHostText(messageId, lParam, text, std::wcslen(text));
}

void CDownloadEngine::ReportTextA(UINT messageId, LPARAM lParam, const char* text) {
    WCHAR wide[KAVO_TEXT_UNITS + 1] = {};
    int length = 0;
    if (text != nullptr) {
        // At most one unit more than a host text is converted: enough to show a cut.
        int bytes = 0;
        while (bytes < KAVO_TEXT_UNITS && text[bytes] != 0) {
            ++bytes;
        }
        if (bytes > 0) {
            length = MultiByteToWideChar(CP_ACP, 0, text, bytes, wide, KAVO_TEXT_UNITS);
        }
    }
    SendHostText(messageId, lParam, wide, length > 0 ? static_cast<size_t>(length) : 0);
}

void CDownloadEngine::ReportError(LPARAM code, UINT stringId) {
    WCHAR text[KAVO_TEXT_UNITS] = {};
    AfxLoadString(stringId, text, KAVO_TEXT_UNITS);
    ReportText(DLMSG_ERROR, code, text);
}

void CDownloadEngine::ReportErrorLine(LPARAM code, UINT stringId, int line) {
    WCHAR text[KAVO_TEXT_UNITS] = {};
    AfxLoadString(stringId, text, KAVO_TEXT_UNITS);
    Report(L"%s (Line: %d)", DLMSG_ERROR, code, text, line);
}
