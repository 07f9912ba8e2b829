// CWinRs232cSync, the byte channel to the phone's download port (portable interface).
// 115200 8N1. Every call returns only when it has finished or given up. Windows: overlapped Win32
// I/O on \\.\COMn; Linux: the tty that the serial-port map's COMn entry links to, raw termios and
// poll, same time-outs. Only portable code may live here.
#pragma once

#include <cstdint>

#include "platform/win32_api.h"

class CWinRs232cSync {
public:
    static constexpr uint32_t kReceiveBufferSize = 5000;
    static constexpr int kOpenAttempts = 11;
    static constexpr DWORD kOpenRetryMs = 1000; // budget: scaled by KAVO3HOME_TIME_SCALE
    static constexpr DWORD kIoTimeoutMs = 1000; // each read or write call, and Write's mask poll
    static constexpr DWORD kOpenSettleMs = 500; // pacing after a successful open
    static constexpr DWORD kWritePauseMs = 5;   // pacing after every successful write
    static constexpr DWORD kReadPauseMs = 10;   // pacing before every read call
    static constexpr DWORD kMaskPollMs = 5;
    // Default bound of Read's wait for the first byte (budget: scaled by KAVO3HOME_TIME_SCALE).
    // Without it a device that stops answering but keeps the port open would hold the download
    // for ever; with it Read delivers nothing and the caller's "no reply" path reports the step.
    static constexpr DWORD kFirstByteWaitMs = 120000;

    CWinRs232cSync();
    virtual ~CWinRs232cSync(); // closes an open port
    CWinRs232cSync(const CWinRs232cSync&) = delete;
    CWinRs232cSync& operator=(const CWinRs232cSync&) = delete;

    // Up to 11 attempts, 1 s apart (scaled), to open and configure COM<port>. An open port is
    // closed first.
    bool Open(int32_t port);
    // False when the port was not open or could not be closed; safe to call repeatedly.
    bool Close();
    // False only when the system reported a write error (a write cut short by the 1000 ms time-out
    // counts as success).
    bool Write(const void* data, uint32_t length);
    // Waits for the first byte (at most the first-byte wait limit), then reads until length bytes
    // arrived or a read call delivered nothing. False only when no byte arrived and the port has
    // gone. length must be 1..5000; a larger or zero length is refused with false (nothing read).
    bool Read(void* buffer, uint32_t length);
    // Bytes that the last Read delivered into its buffer (0 after a Read that got nothing); the
    // dump step uses it to tell a short part from a whole one.
    uint32_t LastReadCount() const { return lastReadCount; }
    bool IsOpen() const { return handle != nullptr; }

    // The upper bound for Read's wait for the first byte, in milliseconds as given (not scaled);
    // 0 = no bound. The default is KavoBudgetMs(kFirstByteWaitMs), taken at construction.
    void SetFirstByteWaitLimit(DWORD milliseconds) { firstByteWaitLimitMs = milliseconds; }
    DWORD FirstByteWaitLimit() const { return firstByteWaitLimitMs; }

    // --- fields, in the documented order ---
    HANDLE handle; // null when closed
    OVERLAPPED readOverlapped;
    OVERLAPPED writeOverlapped;
    uint8_t* receiveBuffer;
    BOOL configureLine; // 1: baud rate and frame format are applied at open

private:
    bool OpenDevice(const WCHAR* deviceName, DWORD baudRate, BYTE parity, BYTE dataBits,
                    BYTE stopBits);
    bool WriteOverlapped(const void* data, uint32_t length);
    uint32_t ReadAvailable(uint8_t* destination, uint32_t length);
    // Read's wait for the first character, at most the first-byte wait limit: true when one
    // is there; false when none came in time or the line has gone.
    bool WaitForFirstCharacter();
    // Windows only: waits at most limitMs (INFINITE: no bound) for the pending WaitCommEvent on
    // the read record to end, cancelling it when the time runs out (*ranOut). True when it
    // ended with a mask.
    bool AwaitCommEvent(DWORD limitMs, bool* ranOut);
    void ReleaseOpenResources();

    DWORD firstByteWaitLimitMs;
    uint32_t lastReadCount = 0; // set by every Read
};

// The device name for a port number ("\\.\COM12" for 12), as the channel opens it: formatted
// from "\\.\COM%d:115200,N,8,0", upper-cased and cut at the ':'. units: size of name.
void KavoComDeviceName(int32_t port, WCHAR* name, int units);
