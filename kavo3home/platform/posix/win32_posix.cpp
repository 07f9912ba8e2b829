// Linux stand-ins for the Win32 calls (time, memory, modules, text conversion, events, thread
// handles) and the Windows runtime names the library uses.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "handles_posix.h"
#include "kavo_win32_base.h"

namespace {

// Each thread has its own copy, which starts at ERROR_SUCCESS. Most calls below set it only when
// they fail, so it has a meaning only right after a failure.
thread_local DWORD t_lastError = ERROR_SUCCESS;

} // namespace

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD error) {
    t_lastError = error;
}

// ---- time ---------------------------------------------------------------------------------

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The cast keeps the low bits of the millisecond count, so with a 32-bit DWORD the value wraps
// after about 49.7 days. Callers should subtract two ticks as unsigned values and compare the
// difference, which stays right across one wrap. The steady clock isn't moved by changes to the
// system time.
DWORD GetTickCount() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<DWORD>(static_cast<uint64_t>(ms));
}

// ---- memory -------------------------------------------------------------------------------
// Each allocation carries its mapping size in a header page in front of the address handed out.

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    // Only fresh, committed read-write memory is offered: a fixed address, a reservation without
    // commit or another protection is refused. Further flags such as MEM_TOP_DOWN are accepted and
    // have no effect.
    if (address != nullptr || size == 0 || (allocationType & MEM_COMMIT) == 0 ||
        protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Keeps the sum below from overflowing: it adds one header page and up to one page of rounding
    // to the size.
    if (size > SIZE_MAX - 2 * page) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The size is rounded up to whole pages and the header page added. With 4096-byte pages, a
    // request of 10 bytes gives 4096 + 4096 = 8192.
    size_t total = page + (size + page - 1) / page * page;
    // An anonymous mapping is filled with zeros by the kernel, which is what callers of
    // VirtualAlloc expect.
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *static_cast<size_t*>(base) = total;
    // The caller's memory starts one page in, so it is page-aligned and the stored size stays out
    // of its way.
    return static_cast<char*>(base) + page;
}

// The address must be exactly one that VirtualAlloc returned: the page in front of it is read for
// the mapping size, and an address inside the block would find other data there. As on Windows,
// the size must be 0, because a release always covers the whole allocation.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
    if (address == nullptr || size != 0 || freeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* base = static_cast<char*>(address) - page;
    size_t total = *reinterpret_cast<size_t*>(base);
    return munmap(base, total) == 0 ? TRUE : FALSE;
}

// ---- modules ------------------------------------------------------------------------------

HMODULE KavoOwnModuleHandle() {
    Dl_info info{};
    // Looks up this function's own address, so the result is the load base of whichever object it
    // was linked into, a shared library or the program itself.
    if (dladdr(reinterpret_cast<void*>(&KavoOwnModuleHandle), &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

namespace {

// Carries the address into the dl_iterate_phdr callback and the answer out. The path stays empty
// for the main program, whose name the loader doesn't report.
struct ModuleSearch {
    uintptr_t address;
    bool found;
    bool isProgram;
    std::string path;
};

// Called once per loaded object; a result of 1 ends the walk and 0 goes on to the next object. The
// address counts as inside when it falls in one of the object's loaded segments, so any address in
// a module finds it, not just its base.
int FindContainingObject(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (search->address >= start && search->address < start + ph.p_memsz) {
            search->found = true;
            // The loader gives the main program an empty name, so the caller has to take its path
            // from ProgramPath.
            search->isProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            search->path = search->isProgram ? std::string() : std::string(info->dlpi_name);
            return 1;
        }
    }
    return 0;
}

std::string ProgramPath() {
    char buffer[PATH_MAX];
    // readlink doesn't terminate its result, so the string is built from the returned length. An
    // empty string stands for failure.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
}

} // namespace

// A null module means the program file. Any other handle is treated as an address and searched for
// among the loaded objects. The return value is the length without the NUL, or 0 on failure; a
// path that doesn't fit is cut and also sets ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path;
    if (module == nullptr) {
        path = ProgramPath();
    } else {
        ModuleSearch search{reinterpret_cast<uintptr_t>(module), false, false, std::string()};
        dl_iterate_phdr(&FindContainingObject, &search);
        if (!search.found) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        if (search.isProgram) {
            path = ProgramPath();
        } else {
            char resolved[PATH_MAX];
            // The loader's name may be relative or a symbolic link. If it can't be resolved, it is
            // used as it stands.
            path = realpath(search.path.c_str(), resolved) != nullptr ? std::string(resolved)
                                                                      : search.path;
        }
    }
    if (path.empty() || fileName == nullptr || size == 0) {
        SetLastError(path.empty() ? ERROR_GEN_FAILURE : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    int needed =
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    // The path is converted by explicit length, which adds no NUL; the extra zeroed element
    // supplies it for the copies below.
    std::vector<WCHAR> wide(static_cast<size_t>(needed) + 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                        needed);
    DWORD length = static_cast<DWORD>(needed);
    // Equality is already too long, because the NUL needs a unit of its own. With size 5, four
    // units and the NUL are stored and 4 is returned.
    if (length >= size) {
        // Cut to size - 1 units plus the NUL, as the system does.
        std::memcpy(fileName, wide.data(), (size - 1) * sizeof(WCHAR));
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size - 1;
    }
    std::memcpy(fileName, wide.data(), (length + 1) * sizeof(WCHAR));
    // A cut path also returns a length other than 0, so the error is cleared here to let callers
    // tell a full path from a cut one.
    SetLastError(ERROR_SUCCESS);
    return length;
}

// ---- text conversion ----------------------------------------------------------------------

namespace {

// Appends the UTF-8 form of one code point; false for one that has none (surrogates, > 10FFFF).
bool EncodeUtf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        // Three bytes carry 4, 6 and 6 bits. For U+20AC these are 0x2, 0x02 and 0x2C, which gives
        // E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        return false;
    }
    return true;
}

// Decodes one code point at s[i..n); advances i. Malformed input yields U+FFFD and one byte.
uint32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i) {
    unsigned char b = s[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    int extra = 0;
    uint32_t c = 0;
    // The smallest code point that needs this many bytes. A smaller result is an overlong form,
    // such as C0 80 for 0, and is rejected below.
    uint32_t minimum = 0;
    if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The lead byte and its continuation bytes must all lie within the input. For a C3 at the very
    // end, extra is 1 and n - i is 1, so nothing is read past it.
    if (static_cast<size_t>(extra) >= n - i) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char cont = s[i + static_cast<size_t>(k)];
        if ((cont & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so a valid character that follows a broken sequence
            // is still decoded.
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(extra) + 1;
    return c;
}

} // namespace

int WideCharToMultiByte(UINT codePage, DWORD /*flags*/, LPCWSTR wide, int wideLength, LPSTR narrow,
                        int narrowSize, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (wide == nullptr || narrowSize < 0 || (codePage != CP_ACP && codePage != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length takes the text up to and including its NUL, so the output is terminated as
    // well. With an explicit length the output gets a NUL only if the input range holds one.
    size_t count = wideLength < 0 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideLength);
    std::string out;
    bool usedDefault = false;
    for (size_t i = 0; i < count; ++i) {
        // Each wide unit is taken as a whole code point, as wchar_t has 32 bits on Linux.
        // Surrogates are therefore not paired; each is replaced on its own.
        if (!EncodeUtf8(static_cast<uint32_t>(wide[i]), out)) {
            out.append(defaultChar != nullptr && defaultChar[0] != '\0' ? defaultChar : "?", 1);
            usedDefault = true;
        }
    }
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    }
    // A size of 0 asks for the needed size, and the default-character flag has been set by then
    // too. Because the text is converted in full first, this answer agrees with what a second call
    // writes.
    if (narrowSize == 0) {
        return static_cast<int>(out.size());
    }
    // Nothing is written to the buffer when the result doesn't fit, not even a part of it.
    if (narrow == nullptr || out.size() > static_cast<size_t>(narrowSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(narrow, out.data(), out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT codePage, DWORD /*flags*/, LPCSTR narrow, int narrowLength,
                        LPWSTR wide, int wideSize) {
    if (narrow == nullptr || wideSize < 0 || (codePage != CP_ACP && codePage != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The count follows the same rule as in WideCharToMultiByte: a negative length includes the
    // NUL, an explicit one adds none.
    size_t count = narrowLength < 0 ? std::strlen(narrow) + 1 : static_cast<size_t>(narrowLength);
    const auto* bytes = reinterpret_cast<const unsigned char*>(narrow);
    std::vector<WCHAR> out;
    // DecodeUtf8 moves i forward by at least one byte each time, so the loop ends on malformed
    // input too.
    for (size_t i = 0; i < count;) {
        out.push_back(static_cast<WCHAR>(DecodeUtf8(bytes, count, i)));
    }
    if (wideSize == 0) {
        return static_cast<int>(out.size());
    }
    if (wide == nullptr || out.size() > static_cast<size_t>(wideSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

// ---- kernel objects -----------------------------------------------------------------------

KavoHandleObject::~KavoHandleObject() = default;

namespace {

// A manual event stays signalled until Reset; an automatic one is cleared by the wait that takes
// the signal. m_signalled is read and changed only under m_mutex once the event is in use.
class KavoEvent : public KavoHandleObject {
public:
    KavoEvent(bool manualReset, bool initial) : m_manual(manualReset), m_signalled(initial) {}

    // Notifies under the lock, so a waiter that wakes may close the event at once.
    void Set() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        // All waiters are woken in both modes. For an automatic event the first to get the lock
        // clears the flag, and the others find the condition false and go on waiting.
        m_cv.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this] { return m_signalled; };
        if (milliseconds == INFINITE) {
            m_cv.wait(lock, ready);
        } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        // Still under the lock, so one Set of an automatic event releases at most one waiter.
        if (!m_manual) {
            m_signalled = false;
        }
        return WAIT_OBJECT_0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_manual;
    bool m_signalled;
};

} // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    // Named events are shared between processes on Windows; this one lives in the process's own
    // memory, so a name is refused instead of ignored.
    if (name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* event = new (std::nothrow) KavoEvent(manualReset != FALSE, initialState != FALSE);
    if (event == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The handle must hold the base-class pointer: the other calls cast it from HANDLE straight to
    // KavoHandleObject*, which is valid only for that same pointer type.
    return static_cast<KavoHandleObject*>(event);
}

BOOL SetEvent(HANDLE event) {
    // The dynamic_cast gives null both for a null handle and for an object of another kind, such
    // as a thread handle, so both end in ERROR_INVALID_HANDLE. A handle that was already closed
    // can't be detected this way.
    auto* e = dynamic_cast<KavoEvent*>(static_cast<KavoHandleObject*>(event));
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto* e = dynamic_cast<KavoEvent*>(static_cast<KavoHandleObject*>(event));
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The object's own Wait decides what signalled means: for an event its flag, for a thread
    // handle the end of the thread function.
    return static_cast<KavoHandleObject*>(object)->Wait(milliseconds);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (thread == nullptr || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return static_cast<KavoHandleObject*>(thread)->ExitCode(exitCode) ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE object) {
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Destroys the object itself, with no count of users. No other thread may still be waiting on
    // the handle or use it afterwards.
    delete static_cast<KavoHandleObject*>(object);
    return TRUE;
}

// ---- Windows runtime names ----------------------------------------------------------------

__time64_t _time64(__time64_t* result) {
    __time64_t now = static_cast<__time64_t>(std::time(nullptr));
    if (result != nullptr) {
        *result = now;
    }
    return now;
}

double _difftime64(__time64_t later, __time64_t earlier) {
    // Subtracts as integers first, so the difference is exact before it becomes a double.
    return static_cast<double>(later - earlier);
}

int _wtoi(const wchar_t* text) {
    if (text == nullptr) {
        return 0;
    }
    while (std::iswspace(static_cast<wint_t>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == L'+' || *text == L'-') {
        negative = *text == L'-';
        ++text;
    }
    long long value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        value = value * 10 + (*text - L'0');
        // The value is held at INT_MAX + 1, so any number of digits can follow without overflowing
        // long long. One above INT_MAX is needed because its negative is INT_MIN; a positive
        // number is brought down to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(value);
}

namespace {

// Folds only A to Z, independent of the locale, so accented letters compare by their code values.
wint_t FoldAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wint_t>(c - L'A' + L'a') : static_cast<wint_t>(c);
}

} // namespace

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        wint_t x = FoldAscii(a[i]);
        wint_t y = FoldAscii(b[i]);
        if (x != y) {
            return static_cast<int>(x) - static_cast<int>(y);
        }
        // Both texts are equal up to here, so a zero means that both have ended. Without this
        // check the loop would read past the terminators.
        if (x == 0) {
            return 0;
        }
    }
    return 0;
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
    // The limit is never reached in practice; the comparison ends at a difference or at the shared
    // NUL.
    return _wcsnicmp(a, b, SIZE_MAX);
}

int _stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // Through unsigned char, bytes from 0x80 up stay positive and sort after ASCII.
        int x = static_cast<int>(FoldAscii(static_cast<unsigned char>(*a)));
        int y = static_cast<int>(FoldAscii(static_cast<unsigned char>(*b)));
        if (x != y || x == 0) {
            return x - y;
        }
    }
}

namespace {

// Rewrites a format text of the Windows wide rules into the C library's: %s/%c become %ls/%lc,
// %hs/%S/%hc/%C become %s/%c, %I64 becomes %ll, %I32 is dropped and %I becomes %z.
std::wstring TranslateFormat(const wchar_t* format) {
    std::wstring out;
    for (const wchar_t* p = format; *p != L'\0'; ++p) {
        out.push_back(*p);
        if (*p != L'%') {
            continue;
        }
        ++p;
        if (*p == L'%') {
            out.push_back(L'%');
            continue;
        }
        // flags, width, precision
        while (*p != L'\0' && std::wcschr(L"-+ #0123456789.*", *p) != nullptr) {
            // Copied unchanged, as both rule sets write these alike. The loop tests for NUL itself
            // because wcschr also finds the terminator of its search text.
            out.push_back(*p++);
        }
        bool narrow = false;
        bool wide = false;
        // length modifiers
        for (;;) {
            if (*p == L'h') {
                // The h before s or c is remembered and not copied, since the C library has no
                // such form; before other conversions, as in %hd, it is kept.
                if (p[1] == L's' || p[1] == L'c') {
                    narrow = true;
                } else {
                    out.push_back(L'h');
                }
                ++p;
            } else if (*p == L'l' || *p == L'w') {
                if (p[1] == L's' || p[1] == L'c') {
                    wide = true;
                } else {
                    out.push_back(L'l');
                }
                ++p;
            } else if (*p == L'I' && p[1] == L'6' && p[2] == L'4') {
                out.append(L"ll");
                p += 3;
            } else if (*p == L'I' && p[1] == L'3' && p[2] == L'2') {
                p += 3;
            } else if (*p == L'I') {
                out.push_back(L'z');
                ++p;
            } else if (*p == L'L' || *p == L'q' || *p == L'j' || *p == L'z' || *p == L't') {
                out.push_back(*p++);
            } else {
                break;
            }
        }
        // The text ended inside a conversion. Stopping here keeps the outer loop's increment from
        // stepping over the NUL.
        if (*p == L'\0') {
            break;
        }
        wchar_t conversion = *p;
        if (conversion == L's' || conversion == L'c') {
            // In the Windows wide functions %s and %c take wide arguments unless h says otherwise,
            // while the C library takes them as narrow, so the l is added: "<%s>" becomes "<%ls>".
            if (!narrow || wide) {
                out.push_back(L'l');
            }
            out.push_back(conversion);
        } else if (conversion == L'S' || conversion == L'C') {
            // The capital forms work the other way round: narrow by default, so %S becomes a plain
            // %s.
            if (wide) {
                out.push_back(L'l');
            }
            out.push_back(conversion == L'S' ? L's' : L'c');
        } else {
            out.push_back(conversion);
        }
    }
    return out;
}

// The whole formatted text, or false when the format or an argument is invalid.
bool FormatAll(const wchar_t* format, va_list args, std::wstring& text) {
    std::wstring translated = TranslateFormat(format);
    std::vector<wchar_t> buffer(256);
    for (int round = 0; round < 16; ++round) {
        // Each vswprintf call uses up its argument list, so every round works on a fresh copy and
        // leaves args as it was.
        va_list copy;
        va_copy(copy, args);
        int n = std::vswprintf(buffer.data(), buffer.size(), translated.c_str(), copy);
        va_end(copy);
        if (n >= 0) {
            text.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        // vswprintf gives -1 both for a small buffer and for a bad format: grow, then give up.
        buffer.resize(buffer.size() * 4);
    }
    return false;
}

} // namespace

int vswprintf_s(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
    if (buffer == nullptr || count == 0 || format == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::wstring text;
    if (!FormatAll(format, args, text) || text.size() >= count) {
        buffer[0] = L'\0';
        // After a failed FormatAll the text is still empty and count is at least 1, so this picks
        // EINVAL; a text that was formatted but is too long gives ERANGE.
        errno = text.size() >= count ? ERANGE : EINVAL;
        return -1;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int swprintf_s(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, count, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf_s(wchar_t* buffer, size_t count, size_t maxCount, const wchar_t* format,
                  va_list args) {
    if (buffer == nullptr || count == 0 || format == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::wstring text;
    if (!FormatAll(format, args, text)) {
        buffer[0] = L'\0';
        errno = EINVAL;
        return -1;
    }
    // The most units that may be stored, with one kept for the NUL. For count 8 and _TRUNCATE that
    // is 7, so "123456789" is stored as "1234567" and -1 is returned.
    size_t limit = maxCount == _TRUNCATE ? count - 1 : std::min(maxCount, count - 1);
    if (text.size() > limit) {
        // The caller allowed more units than the buffer holds and didn't ask for truncation, so
        // this is an error that empties the buffer. With a maxCount below count the cut was
        // requested, and the text is shortened to maxCount units.
        if (maxCount != _TRUNCATE && maxCount >= count) {
            buffer[0] = L'\0';
            errno = ERANGE;
            return -1;
        }
        std::wmemcpy(buffer, text.c_str(), limit);
        buffer[limit] = L'\0';
        return -1;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int _snwprintf_s(wchar_t* buffer, size_t count, size_t maxCount, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf_s(buffer, count, maxCount, format, args);
    va_end(args);
    return n;
}

namespace {

// Shared by the wide and narrow copy functions. It returns 0 when the text fits, STRUNCATE when it
// was cut on request, and otherwise an error with the destination emptied, if there is one. So a
// destination with room for at least one unit ends up terminated.
template <typename Char>
errno_t CopyBounded(Char* destination, size_t count, const Char* source, size_t maxCount) {
    if (destination == nullptr || count == 0) {
        return EINVAL;
    }
    if (source == nullptr) {
        destination[0] = 0;
        return EINVAL;
    }
    size_t length = 0;
    // Reads at most maxCount units, so a source without a NUL is fine as long as it has that many.
    while (length < maxCount && source[length] != 0) {
        ++length;
    }
    // The length must stay below count to leave room for the NUL: "abc" fits in 4 units and "abcd"
    // doesn't.
    if (length < count) {
        std::memcpy(destination, source, length * sizeof(Char));
        destination[length] = 0;
        return 0;
    }
    if (maxCount == _TRUNCATE) {
        std::memcpy(destination, source, (count - 1) * sizeof(Char));
        destination[count - 1] = 0;
        return STRUNCATE;
    }
    destination[0] = 0;
    return ERANGE;
}

} // namespace

errno_t wcscpy_s(wchar_t* destination, size_t count, const wchar_t* source) {
    // SIZE_MAX - 1 means no limit in practice, yet it differs from _TRUNCATE, so a text that is
    // too long fails with ERANGE and isn't cut.
    return CopyBounded(destination, count, source, SIZE_MAX - 1);
}

errno_t wcsncpy_s(wchar_t* destination, size_t count, const wchar_t* source, size_t maxCount) {
    return CopyBounded(destination, count, source, maxCount);
}

errno_t strcpy_s(char* destination, size_t count, const char* source) {
    return CopyBounded(destination, count, source, SIZE_MAX - 1);
}

errno_t strncpy_s(char* destination, size_t count, const char* source, size_t maxCount) {
    return CopyBounded(destination, count, source, maxCount);
}
