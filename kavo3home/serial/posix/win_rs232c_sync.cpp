// Linux: the platform part of CWinRs232cSync, on the tty of a serial-port map entry.
// \\.\COMn is the serial-port map's entry COMn, a symlink to the tty device. Raw termios; poll
// gives the Windows channel's time-outs: every read or write call ends after about 1000 ms with
// what was transferred by then. A vanished device (hang-up, EIO, end of file) is what Windows
// reports as access denied.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/handles.h"
#include "serial/serial_map.h"
#include "serial/win_rs232c_sync.h"

namespace {

constexpr BYTE kNoParity = 0;
constexpr BYTE kOneStopBit = 0;

class KavoTtyHandle : public KavoHandleObject {
public:
    explicit KavoTtyHandle(int descriptor) : fd(descriptor) {}
    ~KavoTtyHandle() override {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

int FdOf(HANDLE handle) {
    return static_cast<KavoTtyHandle*>(handle)->fd;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IsGoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

speed_t SpeedOf(DWORD baudRate) {
    switch (baudRate) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 230400:
        return B230400;
    default:
        return B115200;
    }
}

} // namespace

bool CWinRs232cSync::OpenDevice(const WCHAR* deviceName, DWORD baudRate, BYTE parity, BYTE dataBits,
                                BYTE stopBits) {
    handle = nullptr;
    // "\\.\COM5" -> the map's entry "COM5".
    const WCHAR* portName = deviceName;
    for (const WCHAR* p = deviceName; *p != L'\0'; ++p) {
        if (*p == L'\\') {
            portName = p + 1;
        }
    }
    std::string entry;
    for (const WCHAR* p = portName; *p != L'\0'; ++p) {
        if (*p > 0x7F || *p == L'/') {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        entry.push_back(static_cast<char>(*p));
    }
    std::string path = std::string(KavoSerialMapDirectory()) + "/" + entry;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return false;
    }
    // No sharing: one holder per port. The advisory lock also holds against root, which
    // TIOCEXCL does not keep out.
    struct termios tio {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &tio) != 0) {
        SetLastError(errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        ::close(fd);
        return false;
    }
    // Raw bytes, no echo, no line discipline. VMIN 1 so that a read with nothing waiting gives
    // EAGAIN (the descriptor does not block; poll does the waiting) and 0 only at end of file.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        ::close(fd);
        return false;
    }
    if (configureLine) {
        // Line settings as the device expects them; a pty refuses some of them, so the results
        // are not looked at.
        struct termios line = tio;
        cfsetispeed(&line, SpeedOf(baudRate));
        cfsetospeed(&line, SpeedOf(baudRate));
        line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        line.c_cflag |= dataBits == 7 ? CS7 : CS8;
        if (parity != kNoParity) {
            line.c_cflag |= PARENB;
        }
        if (stopBits != kOneStopBit) {
            line.c_cflag |= CSTOPB;
        }
        tcsetattr(fd, TCSANOW, &line);
    }
    auto* object = new (std::nothrow) KavoTtyHandle(fd);
    if (object == nullptr) {
        ::close(fd);
        return false;
    }
    handle = static_cast<KavoHandleObject*>(object);
    Sleep(kOpenSettleMs);
    return true;
}

bool CWinRs232cSync::Write(const void* data, uint32_t length) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The event-mask poll of the Windows channel has nothing to wait for here: the mask is
    // fixed at open.
    if (!WriteOverlapped(data, length)) {
        return false;
    }
    Sleep(kWritePauseMs);
    return true;
}

bool CWinRs232cSync::WriteOverlapped(const void* data, uint32_t length) {
    int fd = FdOf(handle);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t written = 0;
    const int64_t deadline = NowMs() + kIoTimeoutMs;
    while (written < length) {
        ssize_t n = ::write(fd, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            SetLastError(IsGoneError(errno) ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
            return false;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0) {
            return true; // cut short by the write time-out: still a success
        }
        struct pollfd pfd {
            fd, POLLOUT, 0
        };
        int rc = ::poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        if (rc > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
            (pfd.revents & POLLOUT) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    return true;
}

bool CWinRs232cSync::WaitForFirstCharacter() {
    int fd = FdOf(handle);
    // poll stands in for the Windows channel's WaitCommEvent for EV_RXCHAR.
    const int64_t waitStart = NowMs();
    for (;;) {
        int timeout = -1;
        if (firstByteWaitLimitMs != 0) {
            int64_t left = waitStart + firstByteWaitLimitMs - NowMs();
            if (left <= 0) {
                return false;
            }
            timeout = static_cast<int>(left);
        }
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        int rc = ::poll(&pfd, 1, timeout);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        if (rc == 0) {
            continue;
        }
        if ((pfd.revents & POLLIN) != 0) {
            return true;
        }
        SetLastError(ERROR_ACCESS_DENIED); // hang-up: the device has gone
        return false;
    }
}

uint32_t CWinRs232cSync::ReadAvailable(uint8_t* destination, uint32_t length) {
    int fd = FdOf(handle);
    uint32_t count = 0;
    const int64_t deadline = NowMs() + kIoTimeoutMs;
    while (count < length) {
        ssize_t n = ::read(fd, receiveBuffer + count, length - count);
        if (n > 0) {
            count += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0 || (n < 0 && IsGoneError(errno))) {
            SetLastError(ERROR_ACCESS_DENIED);
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            SetLastError(ERROR_GEN_FAILURE);
            break;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0) {
            break;
        }
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        int rc = ::poll(&pfd, 1, static_cast<int>(left));
        if (rc > 0 && (pfd.revents & POLLIN) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            break;
        }
    }
    std::memcpy(destination, receiveBuffer, count);
    return count;
}
