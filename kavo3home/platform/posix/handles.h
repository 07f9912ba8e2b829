// Linux: the kernel objects behind HANDLE (events, thread handles, serial port descriptors).
#pragma once

#include "kavo_win32_base.h"

// Every HANDLE of the stand-ins points at one of these; CloseHandle deletes it.
class KavoHandleObject {
public:
    virtual ~KavoHandleObject();
    // WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT, or WAIT_FAILED for an object without a state.
    virtual DWORD Wait(DWORD /*milliseconds*/) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Thread handles only.
    virtual bool ExitCode(DWORD* /*code*/) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
};

// At exit: waits a short while for the framework threads that still run, then joins every one
// that has ended, so none of them runs its last steps while the process tears the library down.
void KavoJoinFrameworkThreadsAtExit();
