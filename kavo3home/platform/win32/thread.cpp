// Windows: framework worker threads, started with the runtime's _beginthreadex.
// The runtime's own thread start sets up the C runtime for each of them.
#include <process.h>

#include "platform/framework_internal.h"

namespace {

// Runs on the new thread. The exit code is saved before the object may be deleted, and
// m_bAutoDelete is read only once the body has returned.
unsigned __stdcall ThreadEntry(void* arg) {
    auto* thread = static_cast<CWinThread*>(arg);
    UINT exitCode = KavoRunThreadBody(thread);
    if (thread->m_bAutoDelete) {
        delete thread;
    }
    return exitCode;
}

} // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC pfn, LPVOID param, int priority, UINT stackSize,
                           DWORD flags, LPSECURITY_ATTRIBUTES attributes) {
    if (pfn == nullptr) {
        return nullptr;
    }
    CWinThread* thread = KavoNewThreadObject(pfn, param);
    if (thread == nullptr) {
        return nullptr;
    }
    unsigned id = 0;
    // The thread starts suspended whatever the caller asked, so m_hThread, m_nThreadID and the
    // priority are set before ThreadEntry can use or delete the object.
    uintptr_t handle =
        _beginthreadex(attributes, stackSize, &ThreadEntry, thread, CREATE_SUSPENDED, &id);
    if (handle == 0) {
        delete thread;
        return nullptr;
    }
    thread->m_hThread = reinterpret_cast<HANDLE>(handle);
    thread->m_nThreadID = id;
    SetThreadPriority(thread->m_hThread, priority);
    if ((flags & CREATE_SUSPENDED) == 0) {
        ::ResumeThread(thread->m_hThread);
    }
    return thread;
}

DWORD CWinThread::ResumeThread() {
    return m_hThread == nullptr ? MAXDWORD : ::ResumeThread(m_hThread);
}

// Ends the calling thread at once: nothing after the call runs, including the delete in
// ThreadEntry.
void KavoEndForeignThread(UINT exitCode) {
    _endthreadex(exitCode);
}
