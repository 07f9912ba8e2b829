// Text helpers of kavo-flash: wide/UTF-8 conversion, byte and time formatting, JSON strings.
// Portable code only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavoflash {

// wchar_t is UTF-16 on Windows and UTF-32 elsewhere; both are handled. Invalid units become
// U+FFFD instead of being dropped, so a broken name still shows where it is broken.
std::string WideToUtf8(std::wstring_view wide);
std::wstring Utf8ToWide(std::string_view utf8);

// "12.0 MiB", "512 B": binary units with one decimal, for progress bars.
std::string FormatIec(uint64_t bytes);
// "12.6 MB": decimal units with one decimal, as in the verdict line.
std::string FormatSi(uint64_t bytes);
// Throughput in decimal units per second: "3.0 MB/s".
std::string FormatRate(double bytesPerSecond);
// "0:07", "12:03", "1:02:03"; negative or absurd inputs give "--:--".
std::string FormatClock(double seconds);
// Seconds with one decimal: "4.2 s".
std::string FormatSeconds(double seconds);

// Text from a package or a phone, safe to print on a terminal: control characters (C0, DEL, C1
// as UTF-8 or as a raw byte) and bytes that are no UTF-8 become \xNN, so such a text can
// neither retitle nor clear the terminal. Other UTF-8 passes unchanged.
std::string Printable(std::string_view text);

// Printable(text) cut to at most `columns` terminal columns, counting one column a code point
// (escapes count their four characters). A text that does not fit loses its tail at a code
// point or escape boundary and ends in "..." instead; fewer than four columns give the dots
// alone, as many as fit.
std::string FitText(std::string_view text, size_t columns);
// Terminal columns of a printable text: code points, skipping ANSI colour sequences.
size_t DisplayColumns(std::string_view text);

// The string as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

} // namespace kavoflash
