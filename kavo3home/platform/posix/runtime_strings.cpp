// Linux: the Windows runtime's string helpers: _wtoi, case-blind compares and bounded copies.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "kavo_win32_base.h"

// Parses decimal integers, compares texts with A-Z folded to a-z, and copies strings within a
// bound. The compares share FoldAscii, and _wcsicmp is _wcsnicmp with the largest possible count.
// The four copy functions only pass their bound to CopyBounded, which leaves a terminated text in
// a usable destination whatever the result.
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
        // Capping at INT_MAX + 1 after every digit keeps value from overflowing however long the
        // number is, yet leaves room for INT_MIN: "-99999999999" gives -2147483648, and without
        // the sign 2147483647.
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
        // Both texts end here, since x equals y; reading on would pass their NULs.
        if (x == 0) {
            return 0;
        }
    }
    return 0;
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
    return _wcsnicmp(a, b, SIZE_MAX);
}

int _stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // Going through unsigned char makes bytes from 0x80 up compare as 128 to 255, whether or
        // not char is signed.
        int x = static_cast<int>(FoldAscii(static_cast<unsigned char>(*a)));
        int y = static_cast<int>(FoldAscii(static_cast<unsigned char>(*b)));
        if (x != y || x == 0) {
            return x - y;
        }
    }
}

namespace {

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
    // The bound is tested before the read, so a source of maxCount units needs no NUL.
    while (length < maxCount && source[length] != 0) {
        ++length;
    }
    // Strictly less leaves room for the NUL: a count of 4 takes "abc" but not "abcd".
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
    // One below SIZE_MAX, because SIZE_MAX itself is _TRUNCATE and would cut a long text instead
    // of returning ERANGE.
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
