// CDownloadEngine: one per download. Holds what the steps share, runs the step list on its
// worker thread and is the only way any step talks to the host (Report). The step bodies live
// in their own files: package_analysis.cpp, protocol/session.cpp, protocol/pit.cpp,
// protocol/transfer.cpp, protocol/dump.cpp; the packet layer in protocol/packet.cpp. The formats
// they read and write (wire layouts, records, packages, tables) are those of format/.
#pragma once

#include <cstdint>

#include "engine/options.h"
#include "format/packet.h"
#include "format/records.h"
#include "platform/win32_api.h"
#include "serial/win_rs232c_sync.h"

// Window messages to the host (WM_USER + 3000 ...): DLMSG_START 4024 ... DLMSG_END_NOTICE 4029,
// defined in the public header kavo3home.h (through engine/options.h) with what they carry.
static_assert(DLMSG_START == WM_USER + 3000 && DLMSG_END_NOTICE == WM_USER + 3005);

// Failure codes carried in lParam of DLMSG_ERROR.
constexpr LPARAM DLERR_CONNECTION = 0;   // request refused/unanswered, port, handshake, session end
constexpr LPARAM DLERR_FILE_OPEN = 1;    // package, partition table, transfer or dump file
constexpr LPARAM DLERR_TRANSFER = 2;     // partition-table or transfer request failed
constexpr LPARAM DLERR_FILE_DATA = 3;    // file data of a transfer group could not be sent
constexpr LPARAM DLERR_PIT_UPLOAD = 4;   // device did not accept the uploaded partition table
constexpr LPARAM DLERR_MD5_BUFFER = 5;   // working buffer of the MD5 check not obtained
constexpr LPARAM DLERR_MD5_MISMATCH = 6; // MD5 digest of a package does not match its line
constexpr LPARAM DLERR_PIT_READ = 7;     // partition table could not be read back

// Numbers of the library's string table used as error texts (the table defines none of them,
// so they read as empty texts).
constexpr UINT IDS_CONNECTION_FAILED = 102;
constexpr UINT IDS_FILE_OPEN_FAILED = 103;
constexpr UINT IDS_PIT_READ_FAILED = 104;
constexpr UINT IDS_TRANSFER_FAILED = 105;
constexpr UINT IDS_PIT_UPLOAD_FAILED = 106;
constexpr UINT IDS_MD5_BUFFER_FAILED = 108;
constexpr UINT IDS_MD5_MISMATCH = 109;

// Host texts are bounded to this many wide units including the NUL.
constexpr int KAVO_TEXT_UNITS = 128;

// Pause of the step runner after every step that returned true.
constexpr DWORD STEP_PAUSE_MS = 100;

class CDownloadEngine {
public:
    using Step = bool (CDownloadEngine::*)();

    // Sends the engine's first log line and settles oneClick (opens the library's own file).
    CDownloadEngine(HWND hostWindow, int32_t portNumber);
    // Frees every file record, closes moduleFile and the port if still open.
    ~CDownloadEngine();
    CDownloadEngine(const CDownloadEngine&) = delete;
    CDownloadEngine& operator=(const CDownloadEngine&) = delete;

    // The step list for the current options (7 normal steps, 4 in dump mode), in order.
    static const Step* NormalSteps(int* count);
    static const Step* DumpSteps(int* count);

    // Runs the step list: stops at the first false step, pauses STEP_PAUSE_MS after each true
    // one, closes moduleFile at the end in one-click mode. True when every step returned true.
    bool RunSteps();
    // Runs the given list the same way (RunSteps passes the list for the options).
    bool RunStepList(const Step* steps, int count);

    // Worker thread function; param is the engine, which the thread owns and frees. Sends the
    // final "Completed.." whatever happened; exit code 0 when every step succeeded, else 1.
    static UINT DownloadThreadProc(LPVOID param);

    // Formats by the wide printf rules into a 128-unit text (null format: empty text) and
    // sends it synchronously to hostWindow. Only literal constant formats may be passed here:
    // names and paths go through ReportText. A text that does not fit is cut at 127 units
    // with "..." as its last three units.
    void Report(const WCHAR* format, UINT messageId, LPARAM lParam, ...);
    // Sends a name or a path literally (never taken as a format).
    void ReportText(UINT messageId, LPARAM lParam, const WCHAR* text);
    // Same for an 8-bit name (partition or file name of a record), widened with the ANSI page.
    void ReportTextA(UINT messageId, LPARAM lParam, const char* text);
    // DLMSG_ERROR with code and the string-table text stringId as its text.
    void ReportError(LPARAM code, UINT stringId);
    // DLMSG_ERROR with code and the text "%s (Line: %d)" of string stringId and line.
    void ReportErrorLine(LPARAM code, UINT stringId, int line);

    // --- steps (each reports its own error before returning false) ---
    bool StepAnalyzeFiles();     // package_analysis.cpp
    bool StepSetupConnection();  // protocol/session.cpp
    bool StepInitialize();       // protocol/session.cpp
    bool StepSetPit();           // protocol/pit.cpp
    bool StepGetPitForMapping(); // protocol/pit.cpp
    bool StepUpdateFirmware();   // protocol/transfer.cpp
    bool StepEndSession();       // protocol/session.cpp
    bool StepDump();             // protocol/dump.cpp

    // --- package analysis (package_analysis.cpp); path ignored and slot used in one-click ---
    bool AnalyzeTarPackage(const WCHAR* path, FileList& list, int slot);
    bool AnalyzeRawFile(const WCHAR* path, FileList& list, int slot);
    bool AnalyzeMd5Package(const WCHAR* path, FileList& list, int slot);
    static uint32_t ParseOctalField(const char* field); // the 12-byte tar size field

    // --- partition table (protocol/pit.cpp) ---
    // Maps the kind-0 entries of table (size bytes as received) to file lists 0 and 2.
    void MapPitToFiles(const uint8_t* table, uint32_t size);
    static bool MatchPitEntry(const PitEntry& entry, FileList& list);

    // --- firmware transfer (protocol/transfer.cpp) ---
    bool SendMappedPackage(CFile& file, FileList& list);
    bool SendDirectPackage(CFile& file, FileList& list);
    bool CopyModemImage(CFile& file, FileList& list);

    // --- packet layer (protocol/packet.cpp) ---
    // One request of 1024 bytes; with expectResponse the 8-byte response is read and its echo
    // checked ("Rqt ID" report on a wrong or refused echo). Result: the response's result
    // word, 0 without a response, RESULT_FAILED on any failure. parameterCount 0 to 254.
    int32_t SendRequest(uint32_t command, uint32_t subCommand, const int32_t* parameters,
                        int parameterCount, bool expectResponse);
    // size bytes in one write, then an 8-byte acknowledgement that is not examined.
    void SendRawBlock(const void* data, uint32_t size);
    // The next size bytes of file in CHUNK_SIZE chunks, each zero-padded and acknowledged, a
    // DLMSG_PROGRESS (lParam bytesSent, text label) after each. False when a write or an
    // acknowledgement failed or the file delivered fewer bytes than asked.
    bool SendFileData(CFile& file, uint32_t size, const WCHAR* label);

    // --- fields, in the documented order ---
    HWND hostWindow;
    int32_t portNumber; // also the engine's ID in its first log line
    uint32_t bytesSent;
    uint32_t totalBytes;
    DownloadOptions options;
    int32_t finishDelaySeconds;
    CWinRs232cSync serial;
    FileList fileLists[KAVO_PACKAGE_SLOTS];
    int32_t oneClick;
    WCHAR modulePath[KAVO_PATH_UNITS];
    OneClickTrailer trailer;
    CFile moduleFile; // open for reading while oneClick is 1

    // Reads the last 352 bytes of the file at path into trailer; oneClick becomes 1 (and
    // moduleFile stays open) when they carry the one-click magic. The constructor runs it on
    // the library's own file.
    void DetectOneClick(const WCHAR* path);

    // Pause after each successful step (Sleep); a test may watch it.
    void (*stepPause)(DWORD ms) = &CDownloadEngine::SleepPause;
    // DLMSG_ERROR messages sent so far by this engine.
    unsigned errorsReported = 0;

private:
    static void SleepPause(DWORD ms);
    void SendHostText(UINT messageId, LPARAM lParam, const WCHAR* text, size_t length);
};
