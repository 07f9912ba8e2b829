// Tests of the Linux stand-ins for the Win32 calls and the Windows runtime names.
#include "platform/win32_api.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

// Rows of the format table call this to reach vswprintf_s with inline arguments; the result is
// passed through unchanged, so it is the text length without the NUL, or -1.
int Format(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, count, format, args);
    va_end(args);
    return n;
}

// Each row wraps one formatting call in a lambda that takes the buffer and its bound, so one loop
// can check the result, the text and the bound for several functions.
TEST(RuntimeFormat, FollowsTheWindowsWideRules) {
    struct Row {
        const char* what;
        std::function<int(wchar_t*, size_t)> call;
        int result;
        std::wstring text;
        // Rows that give no count get 32, half of the 64-unit buffer, which leaves room behind the
        // bound for the overrun check.
        size_t count = 32;
    };
    // The last rows show how a bound of 8 is used. "1234567" needs 7 units plus the NUL and fits;
    // "12345678" needs 9, so vswprintf_s empties the buffer and returns -1. _snwprintf_s with
    // _TRUNCATE also returns -1 for a long text but keeps the first 7 units.
    const Row rows[] = {
        {"%s is wide", [](wchar_t* b, size_t n) { return Format(b, n, L"<%s>", L"wide"); }, 6,
         L"<wide>"},
        {"%ls is wide", [](wchar_t* b, size_t n) { return Format(b, n, L"%ls", L"w"); }, 1, L"w"},
        {"%hs is narrow", [](wchar_t* b, size_t n) { return Format(b, n, L"%hs", "nar"); }, 3,
         L"nar"},
        {"%S is narrow", [](wchar_t* b, size_t n) { return Format(b, n, L"%S!", "ab"); }, 3,
         L"ab!"},
        {"%c is wide", [](wchar_t* b, size_t n) { return Format(b, n, L"%c", L'\u00e9'); }, 1,
         L"\u00e9"},
        {"%C is narrow", [](wchar_t* b, size_t n) { return Format(b, n, L"%C", 'q'); }, 1, L"q"},
        {"numbers", [](wchar_t* b, size_t n) { return Format(b, n, L"%s (Line: %d)", L"", 194); },
         12, L" (Line: 194)"},
        {"engine line",
         [](wchar_t* b, size_t n) { return Format(b, n, L"Kavo v.3 engine (ID:%d)..", -1); }, 25,
         L"Kavo v.3 engine (ID:-1).."},
        {"%I64d",
         [](wchar_t* b, size_t n) { return Format(b, n, L"%I64d", static_cast<int64_t>(1) << 40); },
         13, L"1099511627776"},
        {"width and precision",
         [](wchar_t* b, size_t n) { return Format(b, n, L"[%5.2s][%-3d][%%]", L"abc", 7); }, 15,
         L"[   ab][7  ][%]"},
        {"hex and unsigned",
         [](wchar_t* b, size_t n) { return Format(b, n, L"%08X %u", 0xBEEFu, 4000000000u); }, 19,
         L"0000BEEF 4000000000"},
        {"exactly fits", [](wchar_t* b, size_t n) { return Format(b, n, L"%s", L"1234567"); }, 7,
         L"1234567", 8},
        {"too long gives the empty text",
         [](wchar_t* b, size_t n) { return Format(b, n, L"%s", L"12345678"); }, -1, L"", 8},
        {"_snwprintf_s cuts",
         [](wchar_t* b, size_t n) { return _snwprintf_s(b, n, _TRUNCATE, L"%s", L"123456789"); },
         -1, L"1234567", 8},
        {"_snwprintf_s fits",
         [](wchar_t* b, size_t n) { return _snwprintf_s(b, n, _TRUNCATE, L"%d", 42); }, 2, L"42"},
        {"swprintf_s", [](wchar_t* b, size_t n) { return swprintf_s(b, n, L"%s%d", L"a", 1); }, 2,
         L"a1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        wchar_t buffer[64];
        // The fill makes any write past the bound visible: buffer[count] must still be '#' after
        // the call.
        std::wmemset(buffer, L'#', 64);
        EXPECT_EQ(row.call(buffer, row.count), row.result);
        EXPECT_EQ(std::wstring(buffer), row.text);
        EXPECT_EQ(buffer[row.count], L'#'); // nothing beyond the bound was touched
    }
}

TEST(RuntimeText, WtoiAndCaseInsensitiveCompare) {
    struct WtoiRow {
        const wchar_t* text;
        int value;
    };
    // Parsing stops at the first unit that is no digit, so "3:115200" gives 3 and "x9" gives 0.
    // The eleven-digit number is clamped to INT_MAX instead of wrapping.
    const WtoiRow numbers[] = {
        {L"12", 12},     {L"  7x", 7}, {L"x9", 0},  {L"", 0},
        {L"-3", -3},     {L"+5", 5},   {L"007", 7}, {L"99999999999", INT_MAX},
        {L"3:115200", 3}};
    for (const WtoiRow& row : numbers) {
        SCOPED_TRACE(testing::Message()
                     << "text " << testing::PrintToString(std::wstring(row.text)));
        EXPECT_EQ(_wtoi(row.text), row.value);
    }
    struct CompareRow {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    };
    const CompareRow compares[] = {
        {L"Kavo.TAR", L"kavo.tar", 0}, {L"abc", L"abd", -1}, {L"b", L"A", 1},
        {L"ab", L"abc", -1},           {L"", L"", 0},        {L"[", L"{", -1},
        {L"\u00c9", L"\u00e9", -1}}; // A-Z only: '[' < '{', no fold of non-ASCII
    for (const CompareRow& row : compares) {
        int result = _wcsicmp(row.a, row.b);
        // Only the sign of a comparison is promised, so the result is reduced to -1, 0 or 1 before
        // it is compared.
        EXPECT_EQ((result > 0) - (result < 0), row.sign)
            << testing::PrintToString(std::wstring(row.a)) << " vs "
            << testing::PrintToString(std::wstring(row.b));
    }
    // The first three units match once case is folded; the fourth pair, '1' against '9', differs,
    // which shows that the count limits the comparison.
    EXPECT_EQ(_wcsnicmp(L"COM12", L"com99", 3), 0);
    EXPECT_NE(_wcsnicmp(L"COM12", L"com99", 4), 0);
    EXPECT_EQ(_stricmp("Boot.Bin", "BOOT.BIN"), 0);
}

TEST(RuntimeText, BoundedCopies) {
    wchar_t small[4];
    EXPECT_EQ(wcscpy_s(small, 4, L"abc"), 0);
    EXPECT_EQ(std::wstring(small), L"abc");
    // Four letters need five units with the NUL. The failed copy must leave an empty string, not
    // the "abc" from the copy before or a cut text.
    EXPECT_NE(wcscpy_s(small, 4, L"abcd"), 0);
    EXPECT_EQ(std::wstring(small), L"");
    // With _TRUNCATE the same lack of room is no failure: three units and the NUL are kept, and
    // STRUNCATE reports the cut.
    EXPECT_EQ(wcsncpy_s(small, 4, L"abcdef", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::wstring(small), L"abc");
    char narrow[3];
    EXPECT_EQ(strncpy_s(narrow, 3, "xyz", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::string(narrow), "xy");
}

TEST(TextConversion, WideToUtf8AndBack) {
    struct Row {
        std::wstring wide;
        std::string narrow;
        bool usedDefault;
    };
    // The literal for the euro row is split because a hex escape takes every hex digit that
    // follows, so "\xac1" would be read as one escape. The lone surrogate is made by a cast
    // because a universal character name may not denote one.
    const Row rows[] = {
        {L"boot.bin", "boot.bin", false},
        {L"\u00e9", "\xc3\xa9", false},
        {L"\u20ac1",
         "\xe2\x82\xac"
         "1",
         false},
        {L"\U0001F600", "\xf0\x9f\x98\x80", false},
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", "?x", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.narrow);
        // The start value 2 counts as true, so a row that expects false passes only if the call
        // really writes the flag.
        BOOL usedDefault = 2;
        int needed =
            WideCharToMultiByte(CP_ACP, 0, row.wide.c_str(), -1, nullptr, 0, nullptr, &usedDefault);
        // A length of -1 converts the terminating NUL as well, hence the extra byte over the
        // text's size.
        EXPECT_EQ(needed, static_cast<int>(row.narrow.size()) + 1);
        char buffer[32] = {};
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, row.wide.c_str(), -1, buffer, sizeof buffer,
                                      nullptr, &usedDefault),
                  needed);
        EXPECT_EQ(std::string(buffer), row.narrow);
        EXPECT_EQ(usedDefault != FALSE, row.usedDefault);
        // A row that fell back to '?' has lost its original code point, so only the others can
        // make the round trip.
        if (!row.usedDefault) {
            wchar_t back[32] = {};
            EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, buffer, -1, back, 32),
                      static_cast<int>(row.wide.size()) + 1);
            EXPECT_EQ(std::wstring(back), row.wide);
        }
    }
    // Explicit length without the NUL, and a buffer that is too small.
    char out[2];
    // With an explicit length no NUL is written, so both bytes of the buffer hold text and the
    // string below must be built with a length.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"abc", 2, out, 2, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"abc", -1, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Malformed UTF-8 becomes U+FFFD, one per bad byte, and never reads past the input.
    wchar_t wide[8] = {};
    // 0xFF can't start a sequence, and 0xC3 needs a second byte that lies beyond the given length
    // of 3. Each becomes one U+FFFD, which with the 'a' makes three units.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xff\xc3", 3, wide, 8), 3);
    EXPECT_EQ(std::wstring(wide), std::wstring(L"a\uFFFD\uFFFD"));
}

TEST(Memory, VirtualAllocGivesZeroedWritablePages) {
    const SIZE_T size = 10 * 1024 * 1024;
    auto* p = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[size - 1], 0);
    p[0] = 1;
    p[size - 1] = 2;
    // The refused call must leave the mapping in place, since the next line releases the same
    // address.
    EXPECT_FALSE(VirtualFree(p, size, MEM_RELEASE)); // the size must be 0 with MEM_RELEASE
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
}

// Converts with length -1, so the NUL is copied too and the buffer can be returned as a string.
// The text must fit in PATH_MAX units with its NUL.
std::wstring Widen(const std::string& s) {
    wchar_t buffer[PATH_MAX];
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, buffer, PATH_MAX);
    return buffer;
}

TEST(Modules, FileNameOfTheModuleThatHoldsThisCode) {
    char exe[PATH_MAX] = {};
    // readlink writes no NUL; the zeroed array and the byte held back keep the path terminated.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::wstring expected = Widen(exe);
    // kavo3home_core is linked into this program, so both handles name the program file.
    for (HMODULE module : {KavoOwnModuleHandle(), static_cast<HMODULE>(nullptr)}) {
        WCHAR path[MAX_PATH];
        EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), expected.size());
        EXPECT_EQ(std::wstring(path), expected);
    }
    WCHAR cut[5];
    // Five units hold four of the path and the NUL, and the return value counts the four without
    // the NUL.
    EXPECT_EQ(GetModuleFileNameW(KavoOwnModuleHandle(), cut, 5), 4u);
    EXPECT_EQ(std::wstring(cut), expected.substr(0, 4));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    int local = 0;
    WCHAR path[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(&local, path, MAX_PATH), 0u); // the stack is no module
}

TEST(Events, ManualAndAutoReset) {
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // This one starts signalled, so its first wait succeeds without a SetEvent and the second
    // shows that the first consumed the signal.
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    // A timeout of 0 only polls the state and doesn't block.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT); // reset by the wait
    // Signalled from another thread while this one waits without limit.
    std::thread setter([manual] { SetEvent(manual); });
    // The event was reset above, so this wait can end only through the setter thread. If the
    // setter runs first, the manual event stays signalled and the wait returns at once. The join
    // comes before CloseHandle so that the setter is finished with the event.
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"named"), nullptr);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at a value other than ERROR_SUCCESS, so the check shows that the new thread really
    // read its own fresh error.
    DWORD other = 1;
    std::thread t([&other] { other = GetLastError(); });
    t.join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The scale is read once per process, so each value is tried in a child process.
TEST(Clock, TimeScaleFromTheEnvironment) {
    struct Row {
        const char* value; // nullptr: unset
        uint32_t scale;
        uint32_t budget600000ms;
        int32_t budget600s;
    };
    // Fractions are cut off: "2.9" scales by 2, and 600000 / 2 is 300000. Values below 1 and text
    // that is no number leave the scale at 1. With 1000, 600 seconds would shrink to 0, but a
    // budget that isn't zero is expected to stay at least 1.
    const Row rows[] = {
        {nullptr, 1, 600000, 600}, {"", 1, 600000, 600},    {"1", 1, 600000, 600},
        {"60", 60, 10000, 10},     {"2.9", 2, 300000, 300}, {"0.5", 1, 600000, 600},
        {"abc", 1, 600000, 600},   {"-4", 1, 600000, 600},  {"1000", 1000, 600, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (row.value == nullptr) {
                unsetenv("KAVO3HOME_TIME_SCALE");
            } else {
                setenv("KAVO3HOME_TIME_SCALE", row.value, 1);
            }
            // The environment must be set before this first use in the child. All checks are
            // joined into one flag, because a failed expectation recorded in the child wouldn't
            // reach the parent's test result.
            bool ok = KavoTimeScale() == row.scale && KavoBudgetMs(600000) == row.budget600000ms &&
                      KavoBudgetSeconds(600) == row.budget600s && KavoBudgetMs(0) == 0 &&
                      KavoBudgetMs(1) == 1 && KavoBudgetSeconds(1) == 1;
            // _exit skips the exit handlers and stream flushing that the child inherited from the
            // test program.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal fails here too, because WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

} // namespace
