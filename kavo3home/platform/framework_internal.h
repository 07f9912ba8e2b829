// Framework internals shared by the portable part and the platform parts (portable code only).
// Not for library code.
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

// The platform parts of CFile. KavoOpenFile opens a non-empty path with the access, sharing
// and creation of openFlags into handle (descriptor or HANDLE value), or fills error (when
// given) and returns false. KavoFailFileNotFound fills error with the platform's "file not
// found". KavoOsErrorText writes the system's text for osError into buffer (bufferUnits > 0).
bool KavoOpenFile(LPCWSTR path, UINT openFlags, CFileException* error, intptr_t& handle);
void KavoFailFileNotFound(CFileException* error);
void KavoOsErrorText(LONG osError, LPWSTR buffer, UINT bufferUnits);
