// Linux: the Windows runtime's wide *printf_s functions, format texts read by its rules.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "kavo_win32_base.h"

namespace {

// Rewrites a format text of the Windows wide rules into the C library's: %s/%c become %ls/%lc,
// %hs/%S/%hc/%C become %s/%c, %I64 becomes %ll, %I32 is dropped and %I becomes %z.
std::wstring TranslateFormat(const wchar_t* format) {
    // Plain text is copied as it is; each % starts a pass over flags, length modifiers and
    // conversion letter. For example "%s=%hs %I64d" becomes "%ls=%s %lld".
    std::wstring out;
    for (const wchar_t* p = format; *p != L'\0'; ++p) {
        out.push_back(*p);
        if (*p != L'%') {
            continue;
        }
        ++p;
        // Both signs are consumed here, otherwise the second would be taken for the start of a new
        // conversion.
        if (*p == L'%') {
            out.push_back(L'%');
            continue;
        }
        // flags, width, precision
        while (*p != L'\0' && std::wcschr(L"-+ #0123456789.*", *p) != nullptr) {
            // wcschr also finds the terminating NUL, so the loop has to test for it first to stay
            // inside the text.
            out.push_back(*p++);
        }
        bool narrow = false;
        bool wide = false;
        // length modifiers
        for (;;) {
            // Before s or c the modifier is only remembered, because the conversion step below
            // picks the prefix; before others, as in %hd, it is copied.
            if (*p == L'h') {
                if (p[1] == L's' || p[1] == L'c') {
                    narrow = true;
                } else {
                    out.push_back(L'h');
                }
                ++p;
            } else if (*p == L'l' || *p == L'w') {
                // w counts as l, so %ws and %ls both end up as %ls.
                if (p[1] == L's' || p[1] == L'c') {
                    wide = true;
                } else {
                    out.push_back(L'l');
                }
                ++p;
            } else if (*p == L'I' && p[1] == L'6' && p[2] == L'4') {
                // I64 and I32 must be tested before the bare I, or their digits would be left
                // behind in the format.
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
        // The text ended inside a conversion, as in "%5". Leaving here keeps the loop's own ++p
        // from stepping past the NUL.
        if (*p == L'\0') {
            break;
        }
        wchar_t conversion = *p;
        if (conversion == L's' || conversion == L'c') {
            // Without a modifier the argument is wide, which the C library expects to see as %ls
            // or %lc.
            if (!narrow || wide) {
                out.push_back(L'l');
            }
            out.push_back(conversion);
        } else if (conversion == L'S' || conversion == L'C') {
            // Capital letters default to narrow, so only an explicit l or w brings the l prefix.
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
        va_list copy;
        // vswprintf uses up the argument list it is given, so each round formats from a fresh copy
        // and args stays usable for the next.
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
    // Equality is already too long because of the NUL: a count of 4 holds three characters.
    if (!FormatAll(format, args, text) || text.size() >= count) {
        buffer[0] = L'\0';
        // FormatAll leaves text empty when it fails, so a size of at least count can only mean a
        // finished text that did not fit.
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
    // The units allowed besides the NUL: with count 8, _TRUNCATE gives 7, a maxCount of 3 gives 3
    // and one of 20 gives 7.
    size_t limit = maxCount == _TRUNCATE ? count - 1 : std::min(maxCount, count - 1);
    if (text.size() > limit) {
        // The caller allowed more than the buffer holds without asking for a cut, so nothing is
        // kept: count 8 and maxCount 20 empty the buffer for a 10-unit text. With maxCount 3 the
        // first three units stay, and the result is still -1.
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
