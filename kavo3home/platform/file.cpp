// CFile and CFileException, the part for every platform: only portable code may live here.
// The system calls are in posix/file.cpp and win32/file.cpp.
#include "platform/framework_internal.h"

BOOL CFileException::GetErrorMessage(LPWSTR buffer, UINT bufferUnits, UINT* helpContext) const {
    if (helpContext != nullptr) {
        *helpContext = 0;
    }
    if (buffer == nullptr || bufferUnits == 0) {
        return FALSE;
    }
    buffer[0] = L'\0';
    if (m_cause == none) {
        return FALSE;
    }
    KavoOsErrorText(m_lOsError, buffer, bufferUnits);
    return TRUE;
}

CFile::CFile() = default;

CFile::~CFile() {
    Close();
}

BOOL CFile::Open(LPCWSTR path, UINT openFlags, CFileException* error) {
    Close();
    if (error != nullptr) {
        error->m_cause = CFileException::none;
        error->m_lOsError = 0;
    }
    if (path == nullptr || path[0] == L'\0') {
        KavoFailFileNotFound(error);
        return FALSE;
    }
    intptr_t handle = -1;
    if (!KavoOpenFile(path, openFlags, error, handle)) {
        return FALSE;
    }
    m_fd = handle;
    wcsncpy_s(m_path, MAX_PATH, path, _TRUNCATE);
    return TRUE;
}
