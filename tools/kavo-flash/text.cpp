// Text helpers of kavo-flash (portable).
#include "text.h"

#include "utf8.h"

#include <cmath>
#include <cstdio>

namespace kavoflash {

namespace {

using kavotools::AppendUtf8;

// Appends one code point in the platform's wide encoding. With a 16-bit wchar_t a value from
// 0x10000 up needs two units: U+1F4F1 less 0x10000 is 0xF4F1, whose upper bits 0x3D give 0xD83D
// and whose lower ten bits 0xF1 give 0xDCF1.
void AppendWide(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
            return;
        }
    }
    out += static_cast<wchar_t>(cp);
}

// Divides by `base` until the value drops below it or the units run out. `units` must end in
// nullptr: the loop looks one entry ahead and stays on the last unit, so 5e15 bytes in SI print as
// "5000.0 TB".
std::string FormatScaled(uint64_t bytes, double base, const char* const* units) {
    if (static_cast<double>(bytes) < base)
        return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= base && units[u + 1] != nullptr) {
        v /= base;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

} // namespace

std::string WideToUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char32_t>(wide[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // A high half is joined only with a low half right behind it; the bound keeps a high
            // half at the very end from reading past the view. An unpaired half goes to AppendUtf8
            // as it is.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
                char32_t lo = static_cast<char32_t>(wide[i + 1]);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view utf8) {
    std::wstring out;
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot
        // start a sequence, such as 0x80..0xBF.
        int extra = c < 0x80           ? 0
                    : (c >> 5) == 0x6  ? 1
                    : (c >> 4) == 0xE  ? 2
                    : (c >> 3) == 0x1E ? 3
                                       : -1;
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < utf8.size();
        // The mask 0x3F >> extra keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For E2 82
        // AC, cp goes from 2 to 0x82 to 0x20AC.
        char32_t cp = static_cast<char32_t>(ok ? (extra == 0 ? c : (c & (0x3F >> extra))) : 0);
        for (int k = 1; ok && k <= extra; ++k) {
            unsigned char n = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
            if ((n & 0xC0) != 0x80)
                ok = false;
            cp = (cp << 6) | (n & 0x3F);
        }
        // Only the lead byte is given up, so decoding resumes at the very next byte and a good
        // character behind a broken lead survives.
        if (!ok) {
            AppendWide(out, 0xFFFD);
            ++i;
            continue;
        }
        AppendWide(out, cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::string FormatIec(uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", nullptr};
    return FormatScaled(bytes, 1024.0, units);
}

std::string FormatSi(uint64_t bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", nullptr};
    return FormatScaled(bytes, 1000.0, units);
}

std::string FormatRate(double bytesPerSecond) {
    // Written as a negation so that NaN fails too; NaN, negatives and infinity have no uint64_t
    // value for the cast below.
    if (!(bytesPerSecond >= 0) || std::isinf(bytesPerSecond))
        return "-- B/s";
    return FormatSi(static_cast<uint64_t>(bytesPerSecond)) + "/s";
}

std::string FormatClock(double seconds) {
    if (!(seconds >= 0) || seconds > 360000.0)
        return "--:--";
    // Rounding comes before the split so that it carries: 59.6 becomes 60 and shows as "1:00", not
    // "0:60".
    auto total = static_cast<long long>(seconds + 0.5);
    long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
    char buf[32];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
    return buf;
}

std::string FormatSeconds(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", seconds < 0 ? 0.0 : seconds);
    return buf;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Unsigned, because a plain char may be negative for UTF-8 bytes and would then pass the c
        // < 0x20 test below.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string Printable(std::string_view text) {
    std::string out;
    const auto escape = [&](unsigned char c) {
        static const char digits[] = "0123456789ABCDEF";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                escape(c);
            else
                out += char(c);
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here, 0 if there is none.
        size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        uint32_t cp = n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
        if (n == 0 || i + n > text.size())
            n = 0;
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) {
                n = 0;
                break;
            }
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // Two-byte overlong forms are already out, as 0xC0 and 0xC1 are not taken as leads. E0 80
        // 9B decodes to 0x1B, which is below 0x800 and so has no business in three bytes.
        const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
        const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
        // When n is 0 the sequence failed and cp means nothing. C2 9B is well-formed but decodes
        // to 0x9B, a C1 control, and must still be escaped.
        if (n == 0 || overlong || invalid || (cp >= 0x80 && cp <= 0x9F)) {
            // After a malformed start only one byte is escaped and the next is examined afresh; a
            // complete but refused sequence is escaped as a whole.
            const size_t take = (n == 0) ? 1 : n;
            for (size_t k = 0; k < take; ++k)
                escape(static_cast<unsigned char>(text[i + k]));
            i += take;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

size_t DisplayColumns(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            // CSI ... final byte (0x40..0x7E)
            i += 2;
            // Stops on the final byte, which the outer loop's ++i then steps over: "\x1b[32mOK"
            // counts 2. A sequence without a final byte swallows the rest of the text.
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E))
                ++i;
            continue;
        }
        // Continuation bytes add nothing, so a code point counts once, at its lead byte.
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string FitText(std::string_view text, size_t columns) {
    const std::string whole = Printable(text);
    if (DisplayColumns(whole) <= columns)
        return whole;
    if (columns < 4)
        return std::string(columns, '.');
    // Printable's output is made of escapes ("\xNN") and whole code points: walk it by those
    // units and keep what fits in front of the dots.
    const size_t room = columns - 3;
    size_t used = 0, at = 0;
    while (at < whole.size()) {
        size_t unit = 1, width = 1;
        const auto c = static_cast<unsigned char>(whole[at]);
        if (c == '\\' && at + 1 < whole.size() && whole[at + 1] == 'x') {
            unit = 4;
            width = 4;
        } else if (c >= 0xF0) {
            unit = 4;
        } else if (c >= 0xE0) {
            unit = 3;
        } else if (c >= 0xC0) {
            unit = 2;
        }
        // Stops before the unit that would overflow. FitText("firmware.img", 8) has room for 5 and
        // gives "firmw...", exactly 8 columns; an escape with fewer than four columns left is
        // dropped whole.
        if (used + width > room)
            break;
        used += width;
        at += unit;
    }
    return whole.substr(0, at) + "...";
}

} // namespace kavoflash
