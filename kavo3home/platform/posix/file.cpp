// Linux: CFile on file descriptors (paths converted to UTF-8; sharing modes are not enforced).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/framework_internal.h"

namespace {

// Reduces errno to the few portable causes. Values not listed, such as EINVAL for a path that
// cannot be converted, become generic.
int CauseOf(int error) {
    switch (error) {
    case ENOENT:
        return CFileException::fileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return CFileException::accessDenied;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EISDIR:
        return CFileException::badPath;
    case ETXTBSY:
    case EBUSY:
        return CFileException::sharingViolation;
    default:
        return CFileException::generic;
    }
}

// Callers may pass null when they do not want details. The exact errno is kept beside the coarser
// cause.
void Fail(CFileException* error, int osError) {
    if (error != nullptr) {
        error->m_cause = CauseOf(osError);
        error->m_lOsError = osError;
    }
}

} // namespace

void KavoOsErrorText(LONG osError, LPWSTR buffer, UINT bufferUnits) {
    const char* text = std::strerror(static_cast<int>(osError));
    // First pass only measures; length -1 makes the count include the NUL. If it fails, the vector
    // still holds one zero unit, so the result is an empty text.
    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::vector<WCHAR> wide(static_cast<size_t>(units > 0 ? units : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    // _TRUNCATE shortens a text that does not fit and still terminates it.
    wcsncpy_s(buffer, bufferUnits, wide.data(), _TRUNCATE);
}

void KavoFailFileNotFound(CFileException* error) {
    Fail(error, ENOENT);
}

// handle is written only on success; on failure the caller's value stays as it was.
bool KavoOpenFile(LPCWSTR path, UINT openFlags, CFileException* error, intptr_t& handle) {
    int size = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        Fail(error, EINVAL);
        return false;
    }
    std::vector<char> narrow(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow.data(), size, nullptr, nullptr);

    int flags = O_CLOEXEC;
    // The access mode sits in the low two bits. Zero, and also the undefined value 3, opens for
    // reading only.
    switch (openFlags & 0x3) {
    case CFile::modeWrite:
        flags |= O_WRONLY;
        break;
    case CFile::modeReadWrite:
        flags |= O_RDWR;
        break;
    default:
        flags |= O_RDONLY;
        break;
    }
    if ((openFlags & CFile::modeCreate) != 0) {
        flags |= O_CREAT;
        // modeNoTruncate matters only together with modeCreate; without modeCreate a file is never
        // emptied.
        if ((openFlags & CFile::modeNoTruncate) == 0) {
            flags |= O_TRUNC;
        }
    }
    int fd;
    do {
        // 0666 is the upper limit for a new file's permissions; the process umask takes bits away.
        fd = ::open(narrow.data(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail(error, errno);
        return false;
    }
    // Zeroed, so that S_ISDIR is false when fstat fails and errno is reported instead of EISDIR.
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Saved before the close, which may change errno.
        int osError = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        Fail(error, osError);
        return false;
    }
    handle = fd;
    return true;
}

// Repeats until count bytes have arrived, since one read may give fewer. With 4 bytes left and
// count 8, the first pass gives 4, the second 0, and the result is 4. An error after some data
// also returns what was read so far.
UINT CFile::Read(void* buffer, UINT count) {
    if (m_fd < 0 || buffer == nullptr) {
        return 0;
    }
    UINT total = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (total < count) {
        ssize_t n = ::read(static_cast<int>(m_fd), bytes + total, count - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<UINT>(n);
    }
    return total;
}

// Continues after partial writes. On FALSE some bytes may already be in the file and the position
// has moved. A count of 0 succeeds on an open file, even with a null buffer.
BOOL CFile::Write(const void* buffer, UINT count) {
    if (m_fd < 0 || (buffer == nullptr && count > 0)) {
        return FALSE;
    }
    UINT total = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    while (total < count) {
        ssize_t n = ::write(static_cast<int>(m_fd), bytes + total, count - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return FALSE;
        }
        total += static_cast<UINT>(n);
    }
    return TRUE;
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (m_fd < 0) {
        return kSeekFailed;
    }
    // Any other value of from counts from the start.
    int whence = from == current ? SEEK_CUR : from == end ? SEEK_END : SEEK_SET;
    off_t position = ::lseek(static_cast<int>(m_fd), static_cast<off_t>(offset), whence);
    return position < 0 ? kSeekFailed : static_cast<ULONGLONG>(position);
}

ULONGLONG CFile::GetPosition() const {
    if (m_fd < 0) {
        return kSeekFailed;
    }
    off_t position = ::lseek(static_cast<int>(m_fd), 0, SEEK_CUR);
    return position < 0 ? kSeekFailed : static_cast<ULONGLONG>(position);
}

ULONGLONG CFile::GetLength() const {
    // Asks for the size through fstat, which leaves the file position alone.
    struct stat st {};
    if (m_fd < 0 || fstat(static_cast<int>(m_fd), &st) != 0) {
        return 0;
    }
    return static_cast<ULONGLONG>(st.st_size);
}

// Writes go straight to the descriptor; nothing is buffered here.
BOOL CFile::Flush() {
    return m_fd >= 0 ? TRUE : FALSE;
}

void CFile::Close() {
    if (m_fd >= 0) {
        ::close(static_cast<int>(m_fd));
        // Makes a second Close harmless: the system may give the same number to the next file
        // opened, which must not be closed here.
        m_fd = -1;
    }
    m_path[0] = L'\0';
}
