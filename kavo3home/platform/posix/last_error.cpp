// Linux: the calling thread's last error, as GetLastError and SetLastError give and keep it.
#include "kavo_win32_base.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

} // namespace

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD error) {
    t_lastError = error;
}
