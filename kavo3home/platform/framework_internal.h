// Framework internals shared by the portable part and the platform parts; not for library code.
#pragma once

#include "platform/framework.h"

// A new thread object for pfn(param) that inherits the calling thread's main window; null when
// out of memory.
CWinThread* KavoNewThreadObject(AFX_THREADPROC pfn, LPVOID param);

// Runs the thread function on the new thread (AfxGetThread answers the object meanwhile) and
// returns its exit code, also when it ended with AfxEndThread.
UINT KavoRunThreadBody(CWinThread* thread);

// AfxEndThread on a thread that the framework did not start.
[[noreturn]] void KavoEndForeignThread(UINT exitCode);

// Arranges KavoFrameworkDetach for when the module goes away (Linux: at exit; Windows: nothing,
// DLL detach does it).
void KavoScheduleDetachAtUnload();
