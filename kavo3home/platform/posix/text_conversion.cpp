// Linux: WideCharToMultiByte and MultiByteToWideChar between wide texts and UTF-8.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "kavo_win32_base.h"

namespace {

// Appends the UTF-8 form of one code point; false for one that has none (surrogates, > 10FFFF).
bool EncodeUtf8(uint32_t c, std::string& out) {
    // The lead byte takes the top bits and each further byte six more: U+00E9 becomes C3 A9,
    // U+20AC becomes E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Nothing has been appended when false is returned, so the caller can put its replacement
        // in the same place.
        if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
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
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80, and is refused.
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
    // n - i includes the lead byte, so a sequence of extra + 1 bytes must fit in it; this also
    // keeps the loop below from reading past n.
    if (static_cast<size_t>(extra) >= n - i) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char cont = s[i + static_cast<size_t>(k)];
        if ((cont & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so a valid character right behind it survives: C3 41
            // gives U+FFFD and then "A".
            ++i;
            return 0xFFFD;
        }
        // For E2 82 AC, c goes from 0x2 to 0x82 and then to 0x20AC.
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
    // A negative length takes in the NUL, so the output is terminated and the result counts it. An
    // explicit length converts just those units and adds no NUL.
    size_t count = wideLength < 0 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideLength);
    std::string out;
    bool usedDefault = false;
    for (size_t i = 0; i < count; ++i) {
        if (!EncodeUtf8(static_cast<uint32_t>(wide[i]), out)) {
            // Only the first byte of defaultChar is used, even if it is a longer string.
            out.append(defaultChar != nullptr && defaultChar[0] != '\0' ? defaultChar : "?", 1);
            usedDefault = true;
        }
    }
    // Set before the size checks, so a mere size query reports replacements too.
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    }
    // A size query returns before narrow is looked at, so narrow may be null here.
    if (narrowSize == 0) {
        return static_cast<int>(out.size());
    }
    // The whole result is built first, so a buffer that is too small is left untouched rather than
    // partly filled.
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
    size_t count = narrowLength < 0 ? std::strlen(narrow) + 1 : static_cast<size_t>(narrowLength);
    const auto* bytes = reinterpret_cast<const unsigned char*>(narrow);
    std::vector<WCHAR> out;
    // The loop has no step of its own: DecodeUtf8 moves i on by at least one byte, even for
    // malformed input.
    for (size_t i = 0; i < count;) {
        out.push_back(static_cast<WCHAR>(DecodeUtf8(bytes, count, i)));
    }
    // Sizes are in wide units, one per code point as wchar_t is 32 bits here: the two bytes C3 A9
    // need one unit.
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
