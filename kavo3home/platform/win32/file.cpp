// Windows: CFile on Win32 file handles, with the sharing modes enforced by the system.
#include "platform/framework_internal.h"

namespace {

// Opens files through Win32 and carries out the CFile operations on the handle, which is kept as
// an integer in m_fd; a negative value means closed. A failed open translates the system error
// into a CFileException cause and keeps the raw code beside it. The later operations report
// failure only through their return values. Reads, writes and seeks share the handle's one file
// position, so their order matters.
int CauseOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return CFileException::fileNotFound;
    case ERROR_ACCESS_DENIED:
        return CFileException::accessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return CFileException::sharingViolation;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return CFileException::badPath;
    default:
        return CFileException::generic;
    }
}

// A null error is allowed: the caller then learns of the failure from the return value alone.
void Fail(CFileException* error, DWORD osError) {
    if (error != nullptr) {
        error->m_cause = CauseOf(osError);
        error->m_lOsError = static_cast<LONG>(osError);
    }
}

HANDLE HandleOf(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

} // namespace

// Inserts such as %1 stay in the text as they are, since no arguments are passed. If the system
// yields no text or it doesn't fit, code 12345 becomes "Error 12345", cut to the buffer if needed.
void KavoOsErrorText(LONG osError, LPWSTR buffer, UINT bufferUnits) {
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(osError), 0, buffer, bufferUnits, nullptr);
    if (n == 0) {
        _snwprintf_s(buffer, bufferUnits, _TRUNCATE, L"Error %ld", static_cast<long>(osError));
    }
}

void KavoFailFileNotFound(CFileException* error) {
    Fail(error, ERROR_FILE_NOT_FOUND);
}

bool KavoOpenFile(LPCWSTR path, UINT openFlags, CFileException* error, intptr_t& handle) {
    DWORD access = GENERIC_READ;
    // The low two bits select the access; a value other than the write and read-write modes opens
    // for reading.
    switch (openFlags & 0x3) {
    case CFile::modeWrite:
        access = GENERIC_WRITE;
        break;
    case CFile::modeReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
    default:
        break;
    }
    // The first matching test wins. With no match share stays 0, and other opens of the file fail
    // until this handle is closed.
    DWORD share = 0;
    if ((openFlags & CFile::shareDenyNone) != 0) {
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else if ((openFlags & CFile::shareDenyRead) != 0) {
        share = FILE_SHARE_WRITE;
    } else if ((openFlags & CFile::shareDenyWrite) != 0) {
        share = FILE_SHARE_READ;
    }
    // Without modeCreate the file must exist, and modeNoTruncate has no effect. With modeCreate an
    // existing file is emptied, unless modeNoTruncate keeps its contents.
    DWORD disposition = OPEN_EXISTING;
    if ((openFlags & CFile::modeCreate) != 0) {
        disposition = (openFlags & CFile::modeNoTruncate) != 0 ? OPEN_ALWAYS : CREATE_ALWAYS;
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr,
                                 (openFlags & CFile::modeNoInherit) != 0 ? FALSE : TRUE};
    HANDLE file =
        CreateFileW(path, access, share, &security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // The error code is fetched before another system call can replace it. The caller's handle
        // is left untouched.
        Fail(error, GetLastError());
        return false;
    }
    handle = reinterpret_cast<intptr_t>(file);
    return true;
}

UINT CFile::Read(void* buffer, UINT count) {
    if (m_fd < 0 || buffer == nullptr) {
        return 0;
    }
    UINT total = 0;
    // Repeats after short reads. With 6 bytes left and a count of 10, the first pass gets 6, the
    // next gets 0 and the result is 6. A read error also ends the loop, so a short count doesn't
    // tell it from the end of the file.
    while (total < count) {
        DWORD got = 0;
        if (!ReadFile(HandleOf(m_fd), static_cast<char*>(buffer) + total, count - total, &got,
                      nullptr) ||
            got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

// FALSE can follow a partial write: bytes from earlier passes stay in the file and the position
// has moved. A count of 0 succeeds on an open file, even with a null buffer.
BOOL CFile::Write(const void* buffer, UINT count) {
    if (m_fd < 0 || (buffer == nullptr && count > 0)) {
        return FALSE;
    }
    UINT total = 0;
    while (total < count) {
        DWORD written = 0;
        if (!WriteFile(HandleOf(m_fd), static_cast<const char*>(buffer) + total, count - total,
                       &written, nullptr) ||
            written == 0) {
            return FALSE;
        }
        total += written;
    }
    return TRUE;
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (m_fd < 0) {
        return kSeekFailed;
    }
    // A value other than current or end counts from the beginning. A target past the end is valid
    // and doesn't enlarge the file by itself; one before the start fails.
    DWORD method = from == current ? FILE_CURRENT : from == end ? FILE_END : FILE_BEGIN;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(HandleOf(m_fd), distance, &position, method)) {
        return kSeekFailed;
    }
    return static_cast<ULONGLONG>(position.QuadPart);
}

ULONGLONG CFile::GetPosition() const {
    if (m_fd < 0) {
        return kSeekFailed;
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER position;
    // Moving by 0 from the current place reports the position without changing it.
    if (!SetFilePointerEx(HandleOf(m_fd), zero, &position, FILE_CURRENT)) {
        return kSeekFailed;
    }
    return static_cast<ULONGLONG>(position.QuadPart);
}

// A result of 0 can mean an empty file, a closed one or a failed query.
ULONGLONG CFile::GetLength() const {
    LARGE_INTEGER size;
    if (m_fd < 0 || !GetFileSizeEx(HandleOf(m_fd), &size)) {
        return 0;
    }
    return static_cast<ULONGLONG>(size.QuadPart);
}

BOOL CFile::Flush() {
    return m_fd >= 0 && FlushFileBuffers(HandleOf(m_fd)) ? TRUE : FALSE;
}

void CFile::Close() {
    if (m_fd >= 0) {
        CloseHandle(HandleOf(m_fd));
        // Marks the object closed, so a second Close doesn't release a handle value the system may
        // have reused.
        m_fd = -1;
    }
    m_path[0] = L'\0';
}
