/* Kavo3Home: the public header for host programs that load the download library
 * (Kavo3Home.dll on Windows, libkavo3home.so on Linux) and drive it through its eight exports.
 *
 * Calling order: Kavo_Create, Kavo_Init, the three setters in any order, Kavo_StartDownload;
 * Kavo_EndDownload and Kavo_Destroy when done. Call the exports from one thread. From
 * Kavo_StartDownload on, the host learns everything through window messages (below), sent
 * synchronously: the host's window thread must keep dispatching messages while a download
 * runs and must not wait for the download on that thread.
 *
 * Linux hosts: create the message window with the API of kavo3home_window.h (included here),
 * run its loop, and pass its handle to Kavo_StartDownload.
 */
#ifndef KAVO3HOME_H
#define KAVO3HOME_H

#include <stdint.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include "kavo3home_window.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the eight exports ------------------------------------------------------------------
 * Each returns a one-byte bool. Wide texts are wchar_t (UTF-16 on Windows, UTF-32 on Linux),
 * NUL-terminated. Paths must be shorter than KAVO3HOME_PATH_UNITS units (NUL included). */

/* Creates the library's interface object if there is none; true when it exists afterwards. */
bool Kavo_Create(void);
/* Clears the whole options block, then sets extraEndRequest to 1. Always true. */
bool Kavo_Init(void);
/* Stores repartition (nonzero: the partition-table file is written to the device) and the two
 * values copied into every end-of-group request of the transfer. Always true. */
bool Kavo_SetOption(int32_t repartition, int32_t transferParamA, int32_t transferParamB);
/* Copies a non-null path into pitPath; null leaves it unchanged. True, except for a path of
 * KAVO3HOME_PATH_UNITS or more units: then false, and pitPath is left EMPTY, so that a
 * download that repartitions fails with an error instead of using an older path. */
bool Kavo_SetPitPath(const wchar_t* path);
/* For each non-null argument (package slots 0 to 3): the slot is marked set and the path is
 * copied; a null argument leaves its slot as it was. Slots 0 and 2 are sent with partition
 * data, slot 1 without; slot 3 is analysed but cannot be sent (the download then fails).
 * A package path ends in TAR (tar archive), BIN (raw image) or MD5 (tar with an MD5 line),
 * in any letter case. True, except when a path has KAVO3HOME_PATH_UNITS or more units: then
 * false, and that slot is marked set with an EMPTY path, so the download fails in its first
 * step with an error instead of sending an older package. */
bool Kavo_SetBinaryPath(const wchar_t* slot0, const wchar_t* slot1, const wchar_t* slot2,
                        const wchar_t* slot3);
/* Searches the download port (blocks up to about 600 s), reports "COM PORT" (DLMSG_LOG, lParam
 * the port number: 0 none found, -1 no serial-port map), then starts the download on a worker
 * thread with a copy of the options. hostWindow receives every message; 0 means the calling
 * thread's framework main window. The second argument is ignored. False without an interface
 * object or when the worker could not be started; errors of the download itself arrive as
 * DLMSG_ERROR messages, never here. */
bool Kavo_StartDownload(HWND hostWindow, int32_t unused);
/* False without an interface object, else true. Neither stops nor waits for a download. */
bool Kavo_EndDownload(void);
/* Frees the interface object, if any. A running download is not affected. Always true. */
bool Kavo_Destroy(void);

/* ---- window messages to the host ---------------------------------------------------------
 * For every message wParam is the address of a NUL-terminated wide text of at most 127 units,
 * valid only while the message is handled (copy what you keep).
 * Byte counts (DLMSG_START, DLMSG_PROGRESS) are unsigned 32-bit numbers (a package is below
 * 4 GiB). On 32-bit Windows LPARAM is a signed 32-bit number: above 2 GiB the count arrives as
 * its bit pattern and reads as negative (3 GiB as -1073741824) unless the host takes it as
 * (DWORD)lParam, which gives the count on both widths. */
/* clang-format off */
#define DLMSG_START 4024      /* lParam: total bytes of all files; "Firmware update start.." */
#define DLMSG_COMPLETED 4025  /* lParam 0; "Completed..": once when the session was ended,
                                 and always once more when the worker ends, failed or not */
#define DLMSG_PROGRESS 4026   /* lParam: bytes sent so far over the whole run (file transfer),
                                 a percentage (dump mode) or 0 ("Set Partition"); text: the
                                 partition or file name being sent, or the dump file path */
#define DLMSG_ERROR 4027      /* lParam: one of the error codes below; text: a protocol line
                                 such as "Rqt ID: 102 Fail. (Res: 0x00000000)", a place such as
                                 " (Line: 1505)", or empty. The code tells the kind of failure. */
#define DLMSG_LOG 4028        /* lParam 0, or the port number with "COM PORT"; a stage or note */
#define DLMSG_END_NOTICE 4029 /* lParam 102, empty text: the device accepted the end of session */
/* clang-format on */

/* ---- error codes in lParam of DLMSG_ERROR --------------------------------------------------
 *  code  meaning
 *  0     connection or protocol failure: the port could not be opened, the handshake failed,
 *        a request was refused or not answered, the end of session failed
 *  1     a file could not be opened (package, partition-table file, file to transfer, dump
 *        file), or a path was refused
 *  2     partition-table or transfer request failed
 *  3     the file data of a transfer group could not be sent
 *  4     the device did not accept the uploaded partition table
 *  5     the working buffer of the MD5 check could not be obtained
 *  6     the MD5 digest of a package does not match its MD5 line
 *  7     the device's partition table could not be read back (or is not plausible)
 * A failed download always carries at least one DLMSG_ERROR before its final "Completed..". */
#define KAVO3HOME_ERR_CONNECTION 0
#define KAVO3HOME_ERR_FILE_OPEN 1
#define KAVO3HOME_ERR_TRANSFER 2
#define KAVO3HOME_ERR_FILE_DATA 3
#define KAVO3HOME_ERR_PIT_UPLOAD 4
#define KAVO3HOME_ERR_MD5_BUFFER 5
#define KAVO3HOME_ERR_MD5_MISMATCH 6
#define KAVO3HOME_ERR_PIT_READ 7

/* ---- the options block ---------------------------------------------------------------------
 * The library keeps one process-wide block, filled by Kavo_Init and the setters, and every
 * download takes a copy of it at Kavo_StartDownload. Only repartition, extraEndRequest,
 * transferParamA/B, pathSet, paths and pitPath can be set through the exports; the dump and
 * custom-delay fields keep the values of Kavo_Init (zero). No gaps; cleared as one piece. */
#define KAVO3HOME_PATH_UNITS 260
#define KAVO3HOME_PACKAGE_SLOTS 4

typedef struct DownloadOptions {
    int32_t repartition;     /* nonzero: the partition-table file is written to the device */
    int32_t extraEndRequest; /* nonzero: a second end-of-session request (set by Kavo_Init) */
    int32_t useCustomDelay;  /* nonzero (not in dump mode): customDelaySeconds after closing */
    int32_t dumpMode;        /* nonzero: read data back into dumpPath instead of flashing */
    int32_t dumpParam1;      /* passed on in the dump request */
    int32_t dumpParam2;
    int32_t transferParamA;  /* copied into every end-of-group request of the transfer */
    int32_t transferParamB;
    int32_t pathSet[KAVO3HOME_PACKAGE_SLOTS];  /* 1 for each slot that has a path */
    wchar_t paths[KAVO3HOME_PACKAGE_SLOTS][KAVO3HOME_PATH_UNITS];
    wchar_t pitPath[KAVO3HOME_PATH_UNITS];
    wchar_t dumpPath[KAVO3HOME_PATH_UNITS];
    int32_t customDelaySeconds;
} DownloadOptions;

#ifdef __cplusplus
}
#endif

#endif /* KAVO3HOME_H */
