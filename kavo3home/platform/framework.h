// Our small application framework, the same on both platforms (only portable code lives here).
// Application object, worker threads, files, locks, message box and the string table. Reached
// through platform/win32_api.h. No call here throws; failures are results.
#pragma once

#include <cstdint>
#include <mutex>

#include "kavo_win32_base.h"

// ---- windows ------------------------------------------------------------------------------
// A window as the framework knows it: just the handle. Does not own the window.
class CWnd {
public:
    CWnd() = default;
    explicit CWnd(HWND window) : m_hWnd(window) {}
    virtual ~CWnd() = default;
    HWND GetSafeHwnd() const { return m_hWnd; }

    HWND m_hWnd = nullptr;
};

// ---- threads ------------------------------------------------------------------------------
typedef UINT (*AFX_THREADPROC)(LPVOID param);

// A thread the framework knows. AfxBeginThread creates one per worker; the application object
// stands for every other thread (the host's threads). m_bAutoDelete (default TRUE): the object
// deletes itself when its thread ends; to wait for a worker, start it CREATE_SUSPENDED, set
// m_bAutoDelete = FALSE, ResumeThread, WaitForSingleObject(m_hThread, ...), then delete it.
class CWinThread {
public:
    CWinThread();
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // The thread's main window: m_pMainWnd, null when there is none. A worker starts with the
    // main window (the handle) of the thread that called AfxBeginThread.
    virtual CWnd* GetMainWnd();
    // Starts a thread created with CREATE_SUSPENDED; result: the previous suspend count (1), or
    // 0 when it was not suspended, MAXDWORD when there is no thread.
    DWORD ResumeThread();

    CWnd* m_pMainWnd = nullptr;
    HANDLE m_hThread = nullptr; // owned by the object, closed in the destructor
    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;

    // Framework internals.
    AFX_THREADPROC m_pfnThreadProc = nullptr;
    LPVOID m_pThreadParams = nullptr;
    CWnd m_inheritedMainWnd;
    void* m_platformState = nullptr;
};

// Starts pfn(param) on a new thread. priority, stackSize 0 (default) and attributes (null) are
// accepted as given; flags 0 (run at once) or CREATE_SUSPENDED. Null when the thread cannot be
// started (nothing is left behind).
CWinThread* AfxBeginThread(AFX_THREADPROC pfn, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD flags = 0,
                           LPSECURITY_ATTRIBUTES attributes = nullptr);

// Ends the calling worker thread with exitCode (its thread object is deleted when
// m_bAutoDelete). Objects on the worker's stack are destroyed as the thread unwinds, so call it
// only where that is wanted (normally as the last statement of the thread function); a thread
// function must not swallow the unwinding with catch (...). On a thread that AfxBeginThread did
// not start, the thread ends the platform's way.
[[noreturn]] void AfxEndThread(UINT exitCode, BOOL deleteThread = TRUE);

// The calling thread's thread object: its CWinThread for a worker, else the application
// object (null when there is none).
CWinThread* AfxGetThread();

// AfxGetThread(), then its GetMainWnd(), then that window's handle; null on any missing link.
HWND AfxGetThreadMainHwnd();

// ---- application object -------------------------------------------------------------------
// The one application object of the module. Construct exactly one, as a global. The framework
// calls InitInstance once the module has been loaded and the object constructed (Windows: at
// DLL attach; Linux: at the first framework call that needs the application object or the
// module handle), and ExitInstance when the module is unloaded (process exit on Linux).
class CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCWSTR appName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int ExitInstance();

    LPCWSTR m_pszAppName;
    HINSTANCE m_hInstance; // the module handle of the library (KavoOwnModuleHandle())
};

CWinApp* AfxGetApp();
// The module handle of the library, with or without an application object.
HINSTANCE AfxGetInstanceHandle();

// Framework internals, called by the platform's module start-up and tear-down.
void KavoFrameworkAttach(HINSTANCE module);
void KavoFrameworkDetach();

// ---- message box and string table ---------------------------------------------------------
// Modal message box (Windows); on Linux the text goes to stderr as one line. Result IDOK.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);

// The library's string table. It defines no strings: every lookup gives the empty text
// (buffer[0] = 0 when bufferUnits > 0) and the result 0 (units copied).
int AfxLoadString(UINT id, LPWSTR buffer, UINT bufferUnits);

// ---- locks --------------------------------------------------------------------------------
class CSyncObject {
public:
    virtual ~CSyncObject() = default;
    virtual BOOL Lock(DWORD timeout = INFINITE) = 0;
    virtual BOOL Unlock() = 0;
};

// Recursive, like a Win32 critical section: the owner may lock again; each Lock needs an
// Unlock. Lock waits without limit (timeout is not used).
class CCriticalSection : public CSyncObject {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    BOOL Lock(DWORD timeout = INFINITE) override;
    BOOL Unlock() override;

private:
    std::recursive_mutex m_mutex;
};

// Scoped holder: unlocks in its destructor when it holds the lock. Lock while held and Unlock
// while not held are refused (FALSE).
class CSingleLock {
public:
    explicit CSingleLock(CSyncObject* object, BOOL initialLock = FALSE);
    ~CSingleLock();
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;
    BOOL Lock(DWORD timeout = INFINITE);
    BOOL Unlock();
    BOOL IsLocked() const { return m_locked; }

private:
    CSyncObject* m_object;
    BOOL m_locked = FALSE;
};

// ---- files --------------------------------------------------------------------------------
// Why an open failed: the system's error number and its text.
class CFileException {
public:
    enum Cause { none = 0, fileNotFound, accessDenied, sharingViolation, badPath, generic };
    // The system's error text for the failure (empty when there was none). Returns TRUE when a
    // text was written.
    BOOL GetErrorMessage(LPWSTR buffer, UINT bufferUnits, UINT* helpContext = nullptr) const;

    int m_cause = none;
    LONG m_lOsError = 0; // errno on Linux, GetLastError() on Windows
};

// A file with 64-bit positions and sizes. Paths are wide (up to MAX_PATH units including the
// NUL). Sharing modes are enforced on Windows and ignored on Linux.
class CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000, // same as shareExclusive
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0040,
        shareDenyNone = 0x0080,
        modeNoInherit = 0x0100,
        modeCreate = 0x1000,     // create; an existing file is emptied unless modeNoTruncate
        modeNoTruncate = 0x2000, // with modeCreate: open an existing file as it is
        typeText = 0x4000,       // accepted; files are always binary
        typeBinary = 0x8000,
    };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };
    static constexpr ULONGLONG kSeekFailed = ~0ull;

    CFile();
    ~CFile(); // closes an open file
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Closes a file that is still open first. FALSE on failure, with *error filled when given.
    BOOL Open(LPCWSTR path, UINT openFlags, CFileException* error = nullptr);
    // Bytes read (fewer at the end of the file), 0 at the end or on error.
    UINT Read(void* buffer, UINT count);
    // TRUE when all count bytes were written.
    BOOL Write(const void* buffer, UINT count);
    // New position from the start, or kSeekFailed (position unchanged).
    ULONGLONG Seek(LONGLONG offset, UINT from);
    void SeekToBegin() { Seek(0, begin); }
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    ULONGLONG GetPosition() const; // kSeekFailed when closed
    ULONGLONG GetLength() const;   // 0 when closed
    BOOL Flush();
    // Safe to call on a closed file.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // The path given to Open, and the part after its last '\\' or '/' (empty when closed).
    LPCWSTR GetFilePath() const { return m_path; }
    LPCWSTR GetFileName() const;

private:
    intptr_t m_fd = -1; // descriptor (Linux) or HANDLE value (Windows); -1 when closed
    WCHAR m_path[MAX_PATH] = {};
};
