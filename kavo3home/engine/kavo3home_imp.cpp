// The interface object (CKavo3HomeImp) and the library's application object. Portable code only.
#include "engine/kavo3home_imp.h"

#include <atomic>
#include <cstring>
#include <new>

#include "engine/download_engine.h"
#include "serial/port_discovery.h"

namespace {
std::atomic<int> liveImps{0};
} // namespace

// The one application object of the library; constructed when the library is loaded.
CKavo3HomeApp theApp;

CKavo3HomeApp::CKavo3HomeApp() : CWinApp(nullptr) {}

BOOL CKavo3HomeApp::InitInstance() {
    CWinApp::InitInstance();
    return TRUE;
}

CKavo3HomeImp::CKavo3HomeImp() : hostWnd(nullptr), comPort(-1) {
    ++liveImps;
}

CKavo3HomeImp::~CKavo3HomeImp() {
    --liveImps;
}

int CKavo3HomeImp::LiveCount() {
    return liveImps.load();
}

bool CKavo3HomeImp::PreparePort(HWND hostWindow, int32_t /*unused*/) {
    hostWnd = hostWindow != nullptr ? hostWindow : AfxGetThreadMainHwnd();
    comPort = FindDownloadPort();
    // "COM PORT" goes to the calling thread's framework main window; a host that has none (the
    // usual case outside the framework) gets it at its own window.
    HWND receiver = AfxGetThreadMainHwnd();
    if (receiver == nullptr) {
        receiver = hostWnd;
    }
    static const WCHAR comPortText[] = L"COM PORT";
    SendMessageW(receiver, DLMSG_LOG, reinterpret_cast<WPARAM>(comPortText),
                 static_cast<LPARAM>(comPort));
    return true;
}

bool CKavo3HomeImp::StartDownload(const DownloadOptions* options) {
    auto* engine = new (std::nothrow) CDownloadEngine(hostWnd, comPort);
    if (engine == nullptr) {
        return false;
    }
    std::memcpy(&engine->options, options, sizeof(DownloadOptions));
    if (engine->oneClick == 1) {
        engine->options.repartition = engine->trailer.repartition;
        engine->options.useCustomDelay = 0;
        engine->options.extraEndRequest = engine->trailer.extraEndRequest;
        engine->options.transferParamA = engine->trailer.transferParamA;
        engine->options.transferParamB = engine->trailer.transferParamB;
    }
    CWinThread* worker = AfxBeginThread(&CDownloadEngine::DownloadThreadProc, engine,
                                        THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
    if (worker == nullptr) {
        delete engine;
        return false;
    }
    Sleep(10);
    return true;
}

bool CKavo3HomeImp::EndDownload() {
    return true;
}
