// Contract check of the platform layer, one program for Windows (under Wine) and for Linux.
// It holds the framework layer, the Win32/runtime names and the serial channel of both platforms
// to the same rules. Runs in its current directory (creates kavo-check-* files there); prints each
// failed check and exits with 1 when any failed, 0 when all passed.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32_api.h"
#include "serial/port_discovery.h"
#include "serial/win_rs232c_sync.h"

namespace {

// Runs seven groups of checks one after another and reports through the exit code. A failed Check
// is printed and counted in g_failures but stops nothing, so one run shows the failures of all
// groups. Most groups run a table of rows, each with its input and the expected result, through
// the platform layer. The thread group also relies on g_app, which the framework must have
// initialised before main's checks begin, as nothing here does it.
int g_failures = 0;

// Takes no lock, so call it from the main thread only. The thread functions below leave their
// results in a struct, which the main thread checks after the wait.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        ++g_failures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// For messages only: a character outside ASCII becomes a question mark.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

class CheckApp : public CWinApp {
public:
    BOOL InitInstance() override {
        // Counted here so that CheckThreadsAndLocks can tell a missing or repeated initialisation
        // from the single one it expects.
        ++initCount;
        return CWinApp::InitInstance();
    }
    int initCount = 0;
};
// MFC finds the application through this object's constructor, so it must be a global that exists
// before the framework starts up.
CheckApp g_app;

// Turns variadic arguments into the va_list that vswprintf_s takes, so the table can test that
// function. The result is the number of characters without the terminator.
int Format(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, count, format, args);
    va_end(args);
    return n;
}

void CheckFormatting() {
    struct Case {
        std::wstring expected;
        // A lambda without captures converts to this plain pointer. The buffer it gets has 64
        // elements, and a row may tell the function under test that there are fewer.
        int (*run)(wchar_t*);
        const char* what;
    };
    // The rows hold both platforms to the Microsoft meaning of the formats: in a wide format %s
    // and %c take wide text and %S takes narrow text. Standard C reads %s as narrow, so a plain
    // pass-through to its wprintf family would fail here.
    const Case cases[] = {
        {L"<wide>", [](wchar_t* o) { return Format(o, 64, L"<%s>", L"wide"); }, "%s is wide"},
        {L"nar", [](wchar_t* o) { return Format(o, 64, L"%hs", "nar"); }, "%hs is narrow"},
        {L"ab!", [](wchar_t* o) { return Format(o, 64, L"%S!", "ab"); }, "%S is narrow"},
        {L"x", [](wchar_t* o) { return Format(o, 64, L"%c", L'x'); }, "%c is wide"},
        {L" (Line: 1583)", [](wchar_t* o) { return Format(o, 64, L"%s (Line: %d)", L"", 1583); },
         "line report"},
        {L"Kavo v.3 engine (ID:-1)..",
         [](wchar_t* o) { return Format(o, 64, L"Kavo v.3 engine (ID:%d)..", -1); }, "engine line"},
        {L"1099511627776",
         [](wchar_t* o) { return Format(o, 64, L"%I64d", static_cast<long long>(1) << 40); },
         "%I64d"},
        {L"0000BEEF", [](wchar_t* o) { return Format(o, 64, L"%08X", 0xBEEFu); }, "%08X"},
        {L"\\Device\\kvcdmdm12",
         [](wchar_t* o) { return swprintf_s(o, 32, L"\\Device\\kvcdmdm%d", 12); }, "value name"},
        {L"1234567", [](wchar_t* o) { return _snwprintf_s(o, 8, _TRUNCATE, L"%s", L"123456789"); },
         "_snwprintf_s cuts"},
    };
    for (const Case& c : cases) {
        wchar_t out[64];
        // The filler makes text that was never written show up as a mismatch.
        std::wmemset(out, L'#', 64);
        int n = c.run(out);
        Check(std::wstring(out) == c.expected,
              std::string("format ") + c.what + ": got \"" + Narrow(out) + "\"");
        // The cut row is left out because _snwprintf_s with _TRUNCATE returns -1, not a length,
        // when it cuts. Its count of 8 leaves room for 7 characters and the terminator.
        if (c.expected != L"1234567") {
            Check(n == static_cast<int>(c.expected.size()), std::string("format result ") + c.what);
        }
    }
}

void CheckTextHelpers() {
    struct WtoiRow {
        const wchar_t* text;
        int value;
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 7x" gives 7, while "x9" has no number at its start and gives 0.
    for (const WtoiRow& row : {WtoiRow{L"12", 12}, WtoiRow{L"  7x", 7}, WtoiRow{L"x9", 0},
                               WtoiRow{L"", 0}, WtoiRow{L"-3", -3}, WtoiRow{L"15", 15}}) {
        Check(_wtoi(row.text) == row.value, "_wtoi of \"" + Narrow(row.text) + "\"");
    }
    Check(_wcsicmp(L"Kavo.TAR", L"kavo.tar") == 0, "_wcsicmp equal");
    // Only the sign is tested, as the size of a non-zero result is not specified.
    Check(_wcsicmp(L"abc", L"abd") < 0, "_wcsicmp less");
    Check(_wcsicmp(L"b", L"A") > 0, "_wcsicmp greater");
    Check(KavoComNumberFromName(L"COM12") == 12 && KavoComNumberFromName(L"CO") == 0, "COM number");
    char narrow[16] = {};
    // A length of -1 means the input ends at its terminator, which is then converted and counted
    // too: 8 letters and 1 make 9.
    Check(WideCharToMultiByte(CP_ACP, 0, L"boot.bin", -1, narrow, sizeof narrow, nullptr,
                              nullptr) == 9 &&
              std::strcmp(narrow, "boot.bin") == 0,
          "WideCharToMultiByte ASCII");
    struct NameRow {
        int32_t port;
        const wchar_t* name;
    };
    for (const NameRow& row : {NameRow{12, L"\\\\.\\COM12"}, NameRow{5, L"\\\\.\\COM5"}}) {
        WCHAR name[32];
        KavoComDeviceName(row.port, name, 32);
        Check(std::wstring(name) == row.name, "device name of port " + std::to_string(row.port));
    }
    // Filled beforehand, so the check proves that the call empties the buffer and does not just
    // return 0.
    WCHAR text[8] = L"filled";
    Check(AfxLoadString(103, text, 8) == 0 && text[0] == L'\0', "string table is empty");
}

// The first two fields are the order to the worker, the last two its answer. They need no lock,
// because the main thread reads the answer only after waiting for the thread to end.
struct Probe {
    bool endWithAfxEndThread;
    UINT code;
    CWinThread* seen = nullptr;
    bool destroyed = false;
};

struct SetsFlag {
    bool* flag;
    ~SetsFlag() { *flag = true; }
};

UINT ProbeThread(LPVOID param) {
    auto* probe = static_cast<Probe*>(param);
    probe->seen = AfxGetThread();
    // Has to stand before the AfxEndThread call: its destructor is the evidence that the stack was
    // unwound on that way out as well as on a plain return.
    SetsFlag guard{&probe->destroyed};
    if (probe->endWithAfxEndThread) {
        AfxEndThread(probe->code);
    }
    return probe->code;
}

struct Counter {
    CCriticalSection section;
    long value = 0;
};

UINT CountThread(LPVOID param) {
    auto* counter = static_cast<Counter*>(param);
    for (int i = 0; i < 20000; ++i) {
        CSingleLock lock(&counter->section, TRUE);
        // Read and write are separate steps, so without the lock two threads could read the same
        // value and lose a count.
        counter->value = counter->value + 1;
    }
    return 0;
}

void CheckThreadsAndLocks() {
    // One worker returns 7, and two end through AfxEndThread with 0 and 1. Each uses the loop's
    // own copy of the probe, which must outlive the thread.
    for (Probe probe : {Probe{false, 7}, Probe{true, 0}, Probe{true, 1}}) {
        CWinThread* t =
            AfxBeginThread(&ProbeThread, &probe, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        Check(t != nullptr, "AfxBeginThread");
        if (t == nullptr) {
            continue;
        }
        // Cleared while the thread is still suspended. Otherwise a quick worker could delete its
        // own object before the wait below uses the handle, and the delete at the end would be a
        // second one.
        t->m_bAutoDelete = FALSE;
        t->ResumeThread();
        // Differs from the expected codes, so a GetExitCodeThread that stores nothing is noticed.
        DWORD code = STILL_ACTIVE;
        Check(WaitForSingleObject(t->m_hThread, 20000) == WAIT_OBJECT_0, "thread ends");
        GetExitCodeThread(t->m_hThread, &code);
        Check(code == probe.code, "exit code " + std::to_string(probe.code) +
                                      (probe.endWithAfxEndThread ? " by AfxEndThread" : ""));
        Check(probe.seen == t, "AfxGetThread on the worker");
        Check(probe.destroyed, "stack objects destroyed at the thread's end");
        delete t;
    }
    Counter counter;
    std::vector<CWinThread*> threads;
    for (int i = 0; i < 4; ++i) {
        CWinThread* t = AfxBeginThread(&CountThread, &counter, 0, 0, CREATE_SUSPENDED);
        if (t != nullptr) {
            t->m_bAutoDelete = FALSE;
            threads.push_back(t);
        }
    }
    for (CWinThread* t : threads) {
        // Resumed only after all were created, so that their runs overlap and compete for the
        // lock.
        t->ResumeThread();
    }
    for (CWinThread* t : threads) {
        WaitForSingleObject(t->m_hThread, 20000);
        delete t;
    }
    Check(threads.size() == 4 && counter.value == 4 * 20000L, "CSingleLock excludes");
    Check(AfxGetApp() == &g_app && g_app.initCount == 1, "application object initialised once");
    // CWinApp is itself a CWinThread and stands for the main thread.
    Check(AfxGetThread() == &g_app, "host threads are the application object");

    // The second argument selects manual reset, the third the starting state. The waits below use
    // a timeout of 0, so they only poll and cannot block.
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    Check(WaitForSingleObject(manual, 0) == WAIT_TIMEOUT, "event starts unsignalled");
    SetEvent(manual);
    Check(WaitForSingleObject(manual, 0) == WAIT_OBJECT_0 &&
              WaitForSingleObject(manual, 0) == WAIT_OBJECT_0,
          "manual-reset event stays signalled");
    // Starts signalled; the first wait uses the signal up, so the second must time out.
    Check(WaitForSingleObject(automatic, 0) == WAIT_OBJECT_0 &&
              WaitForSingleObject(automatic, 0) == WAIT_TIMEOUT,
          "auto-reset event resets");
    CloseHandle(manual);
    CloseHandle(automatic);
}

// Gives at most the first 64 bytes, enough for the rows below. The "<missing>" text lets a row
// demand that a failed open created no file.
std::string ReadAll(const wchar_t* path) {
    CFile file;
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyNone)) {
        return "<missing>";
    }
    char buffer[64] = {};
    UINT n = file.Read(buffer, sizeof buffer);
    return std::string(buffer, n);
}

void CheckFiles() {
    struct Row {
        const wchar_t* name;
        // Null means the file is not created first, so that name must not exist in the directory
        // beforehand.
        const char* before;
        UINT flags;
        bool opens;
        const char* write;
        bool writes;
        const char* after;
    };
    // Without modeCreate, or with modeNoTruncate, the old content stays and only the written bytes
    // change: "xyz" over "0123456789" leaves "xyz3456789". Plain modeCreate empties the file, and
    // a file opened for reading refuses the write.
    const Row rows[] = {
        {L"kavo-check-0", "hello", CFile::modeRead | CFile::shareDenyWrite | CFile::typeBinary,
         true, "x", false, "hello"},
        {L"kavo-check-1", nullptr, CFile::modeRead, false, nullptr, false, "<missing>"},
        {L"kavo-check-2", nullptr, CFile::modeWrite, false, nullptr, false, "<missing>"},
        {L"kavo-check-3", "old content", CFile::modeCreate | CFile::modeWrite, true, "new", true,
         "new"},
        {L"kavo-check-4", "0123456789",
         CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite, true, "ab", true,
         "ab23456789"},
        {L"kavo-check-5", "0123456789", CFile::modeWrite, true, "xyz", true, "xyz3456789"},
    };
    for (const Row& row : rows) {
        std::string name = Narrow(row.name);
        if (row.before != nullptr) {
            // Lives only in this block, so its destructor closes the file before the open under
            // test. modeCreate also replaces what an earlier run left.
            CFile seed;
            Check(seed.Open(row.name, CFile::modeCreate | CFile::modeWrite) &&
                      seed.Write(row.before, static_cast<UINT>(std::strlen(row.before))),
                  "seed " + name);
        }
        CFile file;
        CFileException error;
        bool opened = file.Open(row.name, row.flags, &error) != FALSE;
        Check(opened == row.opens, "open " + name);
        if (opened) {
            Check(std::wstring(file.GetFileName()) == row.name, "file name " + name);
            Check((file.Write(row.write, static_cast<UINT>(std::strlen(row.write))) != FALSE) ==
                      row.writes,
                  "write " + name);
            // Closed before ReadAll opens the same file again.
            file.Close();
        } else {
            WCHAR text[128] = L"";
            Check(error.m_cause == CFileException::fileNotFound &&
                      error.GetErrorMessage(text, 128) && text[0] != L'\0',
                  "open error of " + name);
        }
        Check(ReadAll(row.name) == row.after, "content of " + name + ": " + ReadAll(row.name));
    }
    CFile big;
    Check(big.Open(L"kavo-check-big", CFile::modeCreate | CFile::modeReadWrite), "open big");
    // 5 GiB and 17 bytes. An offset cut to 32 bits would land at 1 GiB and 17 bytes, and the
    // checks below would see it.
    const ULONGLONG beyond = (5ull << 30) + 17;
    Check(big.Seek(static_cast<LONGLONG>(beyond), CFile::begin) == beyond, "seek beyond 4 GiB");
    Check(big.Write("tail", 4), "write beyond 4 GiB");
    Check(big.GetLength() == beyond + 4, "length beyond 4 GiB");
    Check(big.Seek(-4, CFile::end) == beyond, "seek from the end");
    char tail[8] = {};
    Check(big.Read(tail, 8) == 4 && std::memcmp(tail, "tail", 4) == 0, "short read at the end");
    // The failed seek must also leave the position alone, at the end of the file where the short
    // read stopped.
    Check(big.Seek(-1, CFile::begin) == CFile::kSeekFailed && big.GetPosition() == beyond + 4,
          "seek before the start fails");
    big.Close();
    // A second Close on the same object must be accepted.
    big.Close();
}

void CheckModule() {
    WCHAR path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(AfxGetInstanceHandle(), path, MAX_PATH);
    std::wstring full(path);
    const std::wstring program = L"kavo3home_platform_check";
    size_t slash = full.find_last_of(L"\\/");
    std::wstring base = slash == std::wstring::npos ? full : full.substr(slash + 1);
    Check(n == full.size() && n > 0, "module file name length");
    // Compares only the start of the name and ignores case, so an ending such as .exe passes.
    Check(_wcsnicmp(base.c_str(), program.c_str(), program.size()) == 0,
          "module file name is the program: " + Narrow(full));
}

void CheckMemory() {
    const SIZE_T size = 10 * 1024 * 1024;
    auto* p = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE));
    Check(p != nullptr, "VirtualAlloc");
    if (p != nullptr) {
        Check(p[0] == 0 && p[size - 1] == 0, "VirtualAlloc gives zeroed pages");
        p[size - 1] = 1;
        // MEM_RELEASE requires a size of 0 and frees the whole reservation.
        Check(VirtualFree(p, 0, MEM_RELEASE) != FALSE, "VirtualFree");
    }
}

void CheckMissingPort() {
    // No such port: every attempt fails; a closed channel refuses Close.
    CWinRs232cSync channel;
    Check(!channel.Open(250), "open of a missing port fails");
    // Asked twice, to see that a refused Close does not change the answer.
    Check(!channel.Close() && !channel.Close(), "Close of a closed channel");
}

} // namespace

int main() {
    CheckFormatting();
    CheckTextHelpers();
    CheckThreadsAndLocks();
    CheckFiles();
    CheckModule();
    CheckMemory();
    CheckMissingPort();
    std::printf("%s\n", g_failures == 0 ? "all checks passed" : "some checks failed");
    return g_failures == 0 ? 0 : 1;
}
