// The portable half of the framework layer: only portable code may live here.
// Application object, thread objects and their bookkeeping, locks and the string table; thread
// creation, files and the message box are in the platform folders (posix/, win32/).
#include "platform/framework.h"

#include <atomic>
#include <new>

#include "platform/framework_internal.h"

namespace {

// Keeps the process's application object, the module handle and a per-thread pointer to the
// running thread object, and builds the thread, lock and string-table calls on them. The first
// call that needs the application attaches the framework, which stores the module and runs
// InitInstance once. A new thread object is prepared on the creating thread by KavoNewThreadObject
// and then run on its own thread by KavoRunThreadBody, which also catches the exception that
// AfxEndThread uses to leave it.
CWinApp* g_app = nullptr;
std::atomic<bool> g_attached{false};
HINSTANCE g_module = nullptr;

// Set only while KavoRunThreadBody runs; null on threads the framework did not start, which
// AfxGetThread answers with the application object.
thread_local CWinThread* t_currentThread = nullptr;

// Thrown by AfxEndThread on a framework thread and caught by KavoRunThreadBody only.
struct KavoThreadExit {
    UINT exitCode;
};

void EnsureAttached() {
    if (!g_attached.load(std::memory_order_acquire)) {
        KavoFrameworkAttach(KavoOwnModuleHandle());
    }
}

} // namespace

// ---- windows and threads ------------------------------------------------------------------

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() {
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
}

CWnd* CWinThread::GetMainWnd() {
    return m_pMainWnd;
}

CWinThread* AfxGetThread() {
    if (t_currentThread != nullptr) {
        return t_currentThread;
    }
    EnsureAttached();
    return g_app;
}

HWND AfxGetThreadMainHwnd() {
    CWinThread* thread = AfxGetThread();
    if (thread == nullptr) {
        return nullptr;
    }
    CWnd* window = thread->GetMainWnd();
    return window == nullptr ? nullptr : window->GetSafeHwnd();
}

CWinThread* KavoNewThreadObject(AFX_THREADPROC pfn, LPVOID param) {
    EnsureAttached();
    auto* thread = new (std::nothrow) CWinThread();
    if (thread == nullptr) {
        return nullptr;
    }
    thread->m_pfnThreadProc = pfn;
    thread->m_pThreadParams = param;
    // Still on the creating thread, so this finds the creator's main window. The new thread gets
    // its own wrapper around that handle and does not depend on the creator's CWnd object.
    HWND creatorWindow = AfxGetThreadMainHwnd();
    if (creatorWindow != nullptr) {
        thread->m_inheritedMainWnd.m_hWnd = creatorWindow;
        thread->m_pMainWnd = &thread->m_inheritedMainWnd;
    }
    return thread;
}

UINT KavoRunThreadBody(CWinThread* thread) {
    t_currentThread = thread;
    UINT exitCode = 0;
    try {
        exitCode = thread->m_pfnThreadProc(thread->m_pThreadParams);
    } catch (const KavoThreadExit& exit) {
        exitCode = exit.exitCode;
    }
    t_currentThread = nullptr;
    return exitCode;
}

// Ends the thread by unwinding to KavoRunThreadBody, so destructors on its stack run. A catch-all
// in the thread procedure that does not rethrow would stop the exception and keep the thread
// running.
void AfxEndThread(UINT exitCode, BOOL deleteThread) {
    CWinThread* thread = t_currentThread;
    if (thread == nullptr) {
        // Must not return: the thread pointer is null here and is used below.
        KavoEndForeignThread(exitCode);
    }
    if (!deleteThread) {
        thread->m_bAutoDelete = FALSE;
    }
    throw KavoThreadExit{exitCode};
}

// ---- application object -------------------------------------------------------------------

CWinApp::CWinApp(LPCWSTR appName) : m_pszAppName(appName), m_hInstance(KavoOwnModuleHandle()) {
    g_app = this;
}

CWinApp::~CWinApp() {
    // A later application object may have taken over g_app; destroying the older one must not
    // clear it.
    if (g_app == this) {
        g_app = nullptr;
    }
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::ExitInstance() {
    return 0;
}

CWinApp* AfxGetApp() {
    EnsureAttached();
    return g_app;
}

HINSTANCE AfxGetInstanceHandle() {
    EnsureAttached();
    return g_module;
}

void KavoFrameworkAttach(HINSTANCE module) {
    // The exchange lets exactly one caller through. The flag is set before InitInstance runs, so
    // framework calls made from there do not attach again.
    if (g_attached.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    g_module = module;
    // An application object constructed after the first framework call misses InitInstance;
    // the library's object is a global, constructed at load.
    if (g_app != nullptr) {
        g_app->m_hInstance = module;
        g_app->InitInstance();
    }
    KavoScheduleDetachAtUnload();
}

void KavoFrameworkDetach() {
    if (g_attached.load(std::memory_order_acquire) && g_app != nullptr) {
        g_app->ExitInstance();
    }
}

// ---- string table -------------------------------------------------------------------------

int AfxLoadString(UINT /*id*/, LPWSTR buffer, UINT bufferUnits) {
    // Every id yields an empty text and length 0; the buffer is still terminated so that callers
    // can read it.
    if (buffer != nullptr && bufferUnits > 0) {
        buffer[0] = L'\0';
    }
    return 0;
}

// ---- locks --------------------------------------------------------------------------------

BOOL CCriticalSection::Lock(DWORD /*timeout*/) {
    // The timeout is ignored: the call waits until the mutex is free.
    m_mutex.lock();
    return TRUE;
}

BOOL CCriticalSection::Unlock() {
    m_mutex.unlock();
    return TRUE;
}

CSingleLock::CSingleLock(CSyncObject* object, BOOL initialLock) : m_object(object) {
    if (initialLock) {
        Lock();
    }
}

CSingleLock::~CSingleLock() {
    if (m_locked) {
        Unlock();
    }
}

BOOL CSingleLock::Lock(DWORD timeout) {
    // Locks do not nest: a second Lock on a held CSingleLock returns FALSE and leaves the first in
    // place.
    if (m_object == nullptr || m_locked) {
        return FALSE;
    }
    // Keeps the object's own result, so the destructor does not unlock after a failed lock.
    m_locked = m_object->Lock(timeout);
    return m_locked;
}

BOOL CSingleLock::Unlock() {
    if (m_object == nullptr || !m_locked) {
        return FALSE;
    }
    // Cleared before unlocking, so that the destructor does not unlock a second time.
    m_locked = FALSE;
    return m_object->Unlock();
}

// ---- files (portable part) ----------------------------------------------------------------

LPCWSTR CFile::GetFileName() const {
    // Returns a pointer into m_path, not a copy, so another Open on this object changes the text.
    // Both separators count: "fw/a\b.tar" gives "b.tar", and a path ending in a separator gives an
    // empty name.
    const WCHAR* name = m_path;
    for (const WCHAR* p = m_path; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/') {
            name = p + 1;
        }
    }
    return name;
}
