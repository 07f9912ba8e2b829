// The portable part of CWinRs232cSync: only portable code may live here.
// Construction, the open attempts, closing, reading and the device name of a port number; the
// system calls are in posix/win_rs232c_sync.cpp and win32/win_rs232c_sync.cpp.
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <new>

#include "platform/clock.h"
#include "serial/win_rs232c_sync.h"

namespace {
// The download port's line: 115200 baud, no parity (NOPARITY), one stop bit (ONESTOPBIT).
constexpr DWORD kLineBaudRate = 115200;
constexpr BYTE kLineNoParity = 0;
// The Win32 code 0 stands for one stop bit, not for none.
constexpr BYTE kLineOneStopBit = 0;
} // namespace

CWinRs232cSync::CWinRs232cSync()
    : handle(nullptr), readOverlapped{}, writeOverlapped{}, receiveBuffer(nullptr),
      configureLine(TRUE), firstByteWaitLimitMs(KavoBudgetMs(kFirstByteWaitMs)) {}

CWinRs232cSync::~CWinRs232cSync() {
    if (handle != nullptr) {
        Close();
    }
    ReleaseOpenResources();
}

bool CWinRs232cSync::Open(int32_t port) {
    if (handle != nullptr) {
        Close();
    }
    ReleaseOpenResources();
    std::memset(&readOverlapped, 0, sizeof readOverlapped);
    std::memset(&writeOverlapped, 0, sizeof writeOverlapped);
    // A failed allocation gives null instead of throwing; it is checked below together with the
    // write event.
    receiveBuffer = new (std::nothrow) uint8_t[kReceiveBufferSize];
    // Manual-reset and initially unsignalled: the event stays set once an operation ends, so it
    // has to be reset before the next one.
    readOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (readOverlapped.hEvent == nullptr) {
        ReleaseOpenResources();
        return false;
    }
    writeOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (writeOverlapped.hEvent == nullptr || receiveBuffer == nullptr) {
        ReleaseOpenResources();
        return false;
    }
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        WCHAR deviceName[32];
        KavoComDeviceName(port, deviceName, 32);
        if (OpenDevice(deviceName, kLineBaudRate, kLineNoParity, 8, kLineOneStopBit) &&
            handle != nullptr) {
            return true;
        }
        // The pause also follows the last attempt, so a port that never opens costs eleven pauses,
        // 11 s before scaling.
        KavoSleepBudgetMs(kOpenRetryMs);
    }
    // Nothing of a failed open stays allocated (a later Open starts afresh).
    ReleaseOpenResources();
    return false;
}

bool CWinRs232cSync::Close() {
    if (handle == nullptr) {
        return false;
    }
    // The handle goes first, because overlapped operations on it use the events and the buffer. If
    // closing fails, all of them are kept, IsOpen stays true and Close can be called again.
    if (!CloseHandle(handle)) {
        return false;
    }
    handle = nullptr;
    ReleaseOpenResources();
    return true;
}

// Can be called repeatedly, also before the first Open: the constructor and the end of this method
// leave null pointers and zeroed records, which are skipped.
void CWinRs232cSync::ReleaseOpenResources() {
    delete[] receiveBuffer;
    receiveBuffer = nullptr;
    if (writeOverlapped.hEvent != nullptr) {
        CloseHandle(writeOverlapped.hEvent);
    }
    if (readOverlapped.hEvent != nullptr) {
        CloseHandle(readOverlapped.hEvent);
    }
    std::memset(&readOverlapped, 0, sizeof readOverlapped);
    std::memset(&writeOverlapped, 0, sizeof writeOverlapped);
}

bool CWinRs232cSync::Read(void* buffer, uint32_t length) {
    lastReadCount = 0;
    if (handle == nullptr || buffer == nullptr || length == 0 || length > kReceiveBufferSize) {
        SetLastError(handle == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return false;
    }
    // Clears an older error, so that the access-denied check at the end does not pick up one from
    // before this call.
    SetLastError(ERROR_SUCCESS);
    uint32_t received = 0;
    if (WaitForFirstCharacter()) {
        auto* destination = static_cast<uint8_t*>(buffer);
        Sleep(kReadPauseMs);
        uint32_t got = ReadAvailable(destination, length);
        received = got;
        // For 8 bytes arriving as 3 and then 5, received goes 3, 8 and the loop ends; if the
        // second call delivers nothing, it ends with 3.
        while (received < length && got > 0) {
            Sleep(kReadPauseMs);
            got = ReadAvailable(destination + received, length - received);
            received += got;
        }
    }
    lastReadCount = received;
    // A short or empty read still returns true, so callers must look at LastReadCount.
    return !(received == 0 && GetLastError() == ERROR_ACCESS_DENIED);
}

void KavoComDeviceName(int32_t port, WCHAR* name, int units) {
    if (name == nullptr || units <= 0) {
        return;
    }
    char narrow[32];
    // Even the longest port number fits: 7 characters of prefix, 11 for -2147483648, 13 of suffix
    // and the NUL make 32.
    std::snprintf(narrow, sizeof narrow, "\\\\.\\COM%d:115200,N,8,0", static_cast<int>(port));
    int i = 0;
    // Stopping at units - 1 keeps room for the NUL, so a small buffer gets a cut name: 5 units
    // hold only the first 4 characters.
    for (; narrow[i] != '\0' && narrow[i] != ':' && i < units - 1; ++i) {
        name[i] = static_cast<WCHAR>(std::towupper(static_cast<wint_t>(narrow[i])));
    }
    name[i] = L'\0';
}
