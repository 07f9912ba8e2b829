// Windows: the platform part of CWinRs232cSync, overlapped Win32 I/O on \\.\COMn.
// The overlapped calls are synchronous towards the channel's callers.
#include <cstring>
#include <new>

#include "serial/win_rs232c_sync.h"

bool CWinRs232cSync::OpenDevice(const WCHAR* deviceName, DWORD baudRate, BYTE parity, BYTE dataBits,
                                BYTE stopBits) {
    handle = CreateFileW(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        handle = nullptr;
        return false;
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kIoTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kIoTimeoutMs;
    if (!SetCommMask(handle, EV_RXCHAR) || !SetupComm(handle, 4096, 4096) ||
        !PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) ||
        !SetCommTimeouts(handle, &timeouts)) {
        CloseHandle(handle);
        handle = nullptr;
        return false;
    }
    if (configureLine) {
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        GetCommState(handle, &dcb);
        dcb.BaudRate = baudRate;
        dcb.ByteSize = dataBits;
        dcb.Parity = parity;
        dcb.StopBits = stopBits;
        dcb.fBinary = TRUE;
        dcb.fParity = TRUE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        SetCommState(handle, &dcb);
    }
    Sleep(kOpenSettleMs);
    return true;
}

bool CWinRs232cSync::Write(const void* data, uint32_t length) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < kIoTimeoutMs) {
        DWORD mask = 0;
        if (GetCommMask(handle, &mask) && (mask & EV_RXCHAR) != 0) {
            break;
        }
        Sleep(kMaskPollMs);
    }
    if (!WriteOverlapped(data, length)) {
        return false;
    }
    Sleep(kWritePauseMs);
    return true;
}

bool CWinRs232cSync::WriteOverlapped(const void* data, uint32_t length) {
    DWORD written = 0;
    ResetEvent(writeOverlapped.hEvent);
    if (WriteFile(handle, data, length, &written, &writeOverlapped)) {
        return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        for (;;) {
            if (GetOverlappedResult(handle, &writeOverlapped, &written, TRUE)) {
                return true;
            }
            if (GetLastError() != ERROR_IO_INCOMPLETE) {
                DWORD errors = 0;
                ClearCommError(handle, &errors, nullptr);
                return false;
            }
        }
    }
    if (error != ERROR_ACCESS_DENIED) {
        DWORD errors = 0;
        ClearCommError(handle, &errors, nullptr);
    }
    return false;
}

bool CWinRs232cSync::WaitForFirstCharacter() {
    // The wait is bounded by the first-byte wait limit (0: none). The handle is overlapped, so
    // the system wants a record for it; no read is in flight, so the read record serves.
    const DWORD limit = firstByteWaitLimitMs;
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD events = 0;
        // The record's event is manual-reset and the last ReadFile left it signalled; cleared
        // here, so only this wait can signal it.
        ResetEvent(readOverlapped.hEvent);
        bool ended = WaitCommEvent(handle, &events, &readOverlapped) != FALSE;
        bool ranOut = false;
        if (!ended) {
            if (GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            const DWORD spent = GetTickCount() - start;
            DWORD remaining = INFINITE;
            if (limit != 0) {
                remaining = spent < limit ? limit - spent : 0;
            }
            ended = AwaitCommEvent(remaining, &ranOut);
        }
        if ((events & EV_RXCHAR) != 0) {
            return true;
        }
        // A wait can end without the character mask, or be cancelled by the system: Wine
        // cancels it when the line hangs up, and now and then also when characters arrive.
        // Characters already waiting count. A line that has gone fails the status query; on
        // a line still there the wait starts again while time is left.
        const DWORD waitError = GetLastError();
        DWORD errors = 0;
        COMSTAT status{};
        const bool lineThere = ClearCommError(handle, &errors, &status) != FALSE;
        if (lineThere && status.cbInQue > 0) {
            return true;
        }
        SetLastError(waitError);
        const bool retry = lineThere && !ranOut &&
                           (ended || waitError == ERROR_OPERATION_ABORTED) &&
                           (limit == 0 || GetTickCount() - start < limit);
        if (!retry) {
            return false;
        }
        Sleep(1);
    }
}

bool CWinRs232cSync::AwaitCommEvent(DWORD limitMs, bool* ranOut) {
    const DWORD start = GetTickCount();
    *ranOut = false;
    // A signalled event alone does not prove the wait is over: the record's status says so.
    while (!HasOverlappedIoCompleted(&readOverlapped)) {
        DWORD slice = INFINITE;
        if (limitMs != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= limitMs) {
                break;
            }
            slice = limitMs - spent;
        }
        if (WaitForSingleObject(readOverlapped.hEvent, slice) == WAIT_OBJECT_0 &&
            !HasOverlappedIoCompleted(&readOverlapped)) {
            Sleep(1);
        }
    }
    if (!HasOverlappedIoCompleted(&readOverlapped)) {
        *ranOut = true;
        CancelIo(handle);
    }
    // Waits for the end of the wait (after a cancel it normally fails with
    // ERROR_OPERATION_ABORTED; a character that came in just before the cancel still counts).
    // The system writes the mask into the caller's variable until then.
    DWORD transferred = 0;
    for (;;) {
        if (GetOverlappedResult(handle, &readOverlapped, &transferred, TRUE)) {
            return true;
        }
        if (GetLastError() != ERROR_IO_INCOMPLETE) {
            return false;
        }
        Sleep(1);
    }
}

uint32_t CWinRs232cSync::ReadAvailable(uint8_t* destination, uint32_t length) {
    DWORD errors = 0;
    ClearCommError(handle, &errors, nullptr);
    DWORD got = 0;
    ResetEvent(readOverlapped.hEvent);
    if (ReadFile(handle, receiveBuffer, length, &got, &readOverlapped)) {
        std::memcpy(destination, receiveBuffer, got);
        return got;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        for (;;) {
            if (GetOverlappedResult(handle, &readOverlapped, &got, TRUE)) {
                std::memcpy(destination, receiveBuffer, got);
                return got;
            }
            if (GetLastError() != ERROR_IO_INCOMPLETE) {
                ClearCommError(handle, &errors, nullptr);
                return 0;
            }
        }
    }
    if (error != ERROR_ACCESS_DENIED) {
        ClearCommError(handle, &errors, nullptr);
    }
    return 0;
}
