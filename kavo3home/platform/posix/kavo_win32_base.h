// Linux: the Win32 types, constants and calls and the Windows runtime names, as stand-ins.
// They are what the library is written against; reached only through platform/win32_api.h.
//
// Wide texts are wchar_t (UTF-32 here); the "ANSI" code page is UTF-8. Format texts of the
// *printf_s functions follow the Windows runtime's wide rules: %s and %c take WIDE arguments,
// %hs/%S and %hc/%C narrow ones; %I64d/%I64u/%I64x are 64-bit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "kavo3home_window.h" // HWND, UINT, WPARAM, LPARAM, LRESULT and the window API

// ---- basic types -------------------------------------------------------------------------
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* HINSTANCE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef int BOOL;
typedef BOOL* LPBOOL;
typedef uint8_t BYTE;
typedef BYTE* LPBYTE;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int INT;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef struct KavoSecurityAttributes* LPSECURITY_ATTRIBUTES; // always null here

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD MAXDWORD = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr int MAX_PATH = 260;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// ---- last error ---------------------------------------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_GEN_FAILURE = 31;

// Per thread, as on Windows. The stand-ins below set it on failure.
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- time ---------------------------------------------------------------------------------
void Sleep(DWORD milliseconds);
// Milliseconds since an arbitrary start, wrapping at 2^32 (monotonic clock).
DWORD GetTickCount();

// ---- memory -------------------------------------------------------------------------------
constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD MEM_TOP_DOWN = 0x00100000;
constexpr DWORD PAGE_READWRITE = 0x04;

// Zero-filled pages (mmap). Only a fresh allocation (address null, MEM_COMMIT|MEM_RESERVE) is
// supported; VirtualFree only with MEM_RELEASE and size 0 of an address VirtualAlloc gave.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

// ---- modules ------------------------------------------------------------------------------
// The module handle of the file this code was linked into (libkavo3home.so, or the program when
// kavo3home_core is linked statically).
HMODULE KavoOwnModuleHandle();
// Full path of the loaded file that contains module (found with dladdr); a null module means
// the program. Copies at most size units including the NUL (cut like Windows does, with
// ERROR_INSUFFICIENT_BUFFER); result: the units copied without the NUL, 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// ---- text conversion ----------------------------------------------------------------------
constexpr UINT CP_ACP = 0; // treated as UTF-8 (plain ASCII stays ASCII)
constexpr UINT CP_UTF8 = 65001;

// Win32 contract: length -1 means NUL-terminated (and the NUL is converted too); an output
// size of 0 asks for the size needed. Results count output units; 0 on failure (buffer too
// small: ERROR_INSUFFICIENT_BUFFER). Characters that cannot be encoded become defaultChar
// (or '?') and set *usedDefaultChar.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR narrow,
                        int narrowSize, LPCSTR defaultChar, LPBOOL usedDefaultChar);
// Invalid UTF-8 bytes become U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowLength, LPWSTR wide,
                        int wideSize);

// ---- kernel objects: events and threads ---------------------------------------------------
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;

// Unnamed events only (name must be null). Null on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Events and thread handles (a thread handle is signalled when the thread has ended).
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Exit code of a thread handle; STILL_ACTIVE while it runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Events, thread handles and the serial port handles of the serial channel.
BOOL CloseHandle(HANDLE object);

// The overlapped-I/O record of the serial channel (the Linux channel keeps the layout and the
// events; it waits with poll).
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

// ---- window messages (delivered on the window's thread; see kavo3home_window.h) -----------
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- message box --------------------------------------------------------------------------
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;

// ---- thread creation flags ----------------------------------------------------------------
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr DWORD CREATE_SUSPENDED = 0x4;

// ---- Windows runtime (CRT) names ----------------------------------------------------------
typedef int64_t __time64_t;
constexpr size_t _TRUNCATE = static_cast<size_t>(-1);

// Whole seconds since 1970 (the wall clock, as the runtime's).
__time64_t _time64(__time64_t* result);
double _difftime64(__time64_t later, __time64_t earlier);

// Decimal digits after optional white space and sign, up to the first non-digit; 0 when there
// is none.
int _wtoi(const wchar_t* text);
// Case-insensitive compare folding A-Z only, as the runtime does in its default "C" locale.
int _wcsicmp(const wchar_t* a, const wchar_t* b);
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
int _stricmp(const char* a, const char* b);

// The secure formatting functions: count is the buffer size in units including the NUL.
// vswprintf_s / swprintf_s: when the text does not fit, the buffer holds the empty text and
// the result is -1 (the runtime's behaviour once its invalid-parameter handler returns).
// _vsnwprintf_s / _snwprintf_s with maxCount _TRUNCATE: the text is cut to fit, result -1 when
// it was cut. Result otherwise: the units written without the NUL.
int vswprintf_s(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
int swprintf_s(wchar_t* buffer, size_t count, const wchar_t* format, ...);
int _vsnwprintf_s(wchar_t* buffer, size_t count, size_t maxCount, const wchar_t* format,
                  va_list args);
int _snwprintf_s(wchar_t* buffer, size_t count, size_t maxCount, const wchar_t* format, ...);

// Copies with a bound (count: destination size in units). wcsncpy_s with maxCount _TRUNCATE
// cuts the text to fit and returns STRUNCATE (80); a text that does not fit otherwise leaves
// the empty text and returns ERANGE (34). 0 on success.
typedef int errno_t;
constexpr errno_t STRUNCATE = 80;
errno_t wcscpy_s(wchar_t* destination, size_t count, const wchar_t* source);
errno_t wcsncpy_s(wchar_t* destination, size_t count, const wchar_t* source, size_t maxCount);
errno_t strcpy_s(char* destination, size_t count, const char* source);
errno_t strncpy_s(char* destination, size_t count, const char* source, size_t maxCount);
