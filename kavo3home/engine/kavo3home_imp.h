// The interface object behind the exports (IKavo3Home, CKavo3HomeImp), the library's
// application object, and test-only access to the process-wide state of the exports.
#pragma once

#include <cstdint>

#include "engine/options.h"
#include "platform/win32_api.h"

class IKavo3Home {
public:
    // Stores the host window (0: the calling thread's main window), searches the download port
    // (blocks for the whole search) and reports "COM PORT" with the port number.
    virtual bool PreparePort(HWND hostWindow, int32_t unused) = 0;
    // Builds an engine with a copy of options and starts its worker thread.
    virtual bool StartDownload(const DownloadOptions* options) = 0;
    // Does nothing: neither stops nor waits for a running worker.
    virtual bool EndDownload() = 0;
    virtual ~IKavo3Home() = default;
};

class CKavo3HomeImp : public IKavo3Home {
public:
    CKavo3HomeImp();
    ~CKavo3HomeImp() override;

    bool PreparePort(HWND hostWindow, int32_t unused) override;
    bool StartDownload(const DownloadOptions* options) override;
    bool EndDownload() override;

    HWND hostWnd;    // window that receives the engine's messages
    int32_t comPort; // result of the port search; -1 until PreparePort

    // Objects alive in the process (test-only count).
    static int LiveCount();
};

class CKavo3HomeApp : public CWinApp {
public:
    CKavo3HomeApp();
    BOOL InitInstance() override;
};

// Test-only views of the state the exports keep: the process-wide options block and the
// interface object (null without Kavo_Create).
DownloadOptions* KavoTestOnlyOptions();
IKavo3Home* KavoTestOnlyInterface();
