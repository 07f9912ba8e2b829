// Tests of the text helpers: wide/UTF-8 conversion, formatting, JSON strings.
#include "text.h"

#include <gtest/gtest.h>

namespace kavoflash {
namespace {

TEST(TextTest, Utf8RoundTripsThroughWide) {
    // Covers UTF-8 lengths from one to four bytes, the empty string and backslashes; all must come
    // back unchanged.
    const std::string cases[] = {"",     "boot.img",       "C:\\fw\\image.tar.md5",
                                 "Füße", "\xE2\x82\xAC 5", "\xF0\x9F\x93\xB1 phone"};
    for (const auto& s : cases)
        EXPECT_EQ(WideToUtf8(Utf8ToWide(s)), s) << s;
}

TEST(TextTest, WideCountsOneUnitPerCharacterBelowTheSupplementaryPlanes) {
    // Six UTF-8 bytes but four characters, each fitting one unit; the four-byte character below
    // needs a surrogate pair where wchar_t has 16 bits.
    EXPECT_EQ(Utf8ToWide("Füße").size(), 4u);
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x93\xB1").size(), sizeof(wchar_t) == 2 ? 2u : 1u);
}

TEST(TextTest, BrokenUtf8BecomesReplacementCharacters) {
    // The literals are split after \xFF because a hex escape takes every hex digit that follows
    // and would absorb the "b". In the last case E2 lacks a continuation byte: it alone is
    // replaced, "(" survives, and the stray A1 is replaced in turn.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"}, // cut-off sequence at the end
        {"\xE2\x28\xA1", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WideToUtf8(Utf8ToWide(c.in)), c.out);
}

TEST(TextTest, ByteFormats) {
    // 1000 tells the two bases apart: below 1024 it stays a byte count, in SI it is already one
    // kB. 12582912 is 12 * 1048576 and also 12.58 million, hence 12.0 MiB and 12.6 MB.
    struct Case {
        uint64_t bytes;
        std::string iec, si;
    } cases[] = {
        {0, "0 B", "0 B"},
        {999, "999 B", "999 B"},
        {1000, "1000 B", "1.0 kB"},
        {1536, "1.5 KiB", "1.5 kB"},
        {12582912, "12.0 MiB", "12.6 MB"},
        {3221225472ull, "3.0 GiB", "3.2 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatIec(c.bytes), c.iec) << c.bytes;
        EXPECT_EQ(FormatSi(c.bytes), c.si) << c.bytes;
    }
}

TEST(TextTest, ClockAndSeconds) {
    // 59.6 checks that rounding carries into the minutes, and 3723 = 3600 + 2 * 60 + 3 that
    // minutes are padded once hours appear.
    struct Case {
        double seconds;
        std::string clock;
    } cases[] = {{0, "0:00"},       {7.4, "0:07"}, {59.6, "1:00"}, {723, "12:03"},
                 {3723, "1:02:03"}, {-1, "--:--"}, {1e9, "--:--"}};
    for (const auto& c : cases)
        EXPECT_EQ(FormatClock(c.seconds), c.clock) << c.seconds;
    EXPECT_EQ(FormatSeconds(4.24), "4.2 s");
    EXPECT_EQ(FormatRate(3.0e6), "3.0 MB/s");
    EXPECT_EQ(FormatRate(-1), "-- B/s");
}

TEST(TextTest, JsonStringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\\Device\\kvcdmdm0", "\"\\\\Device\\\\kvcdmdm0\""},
        {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {"\xC3\xA4", "\"\xC3\xA4\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.in), c.out);
}

} // namespace
} // namespace kavoflash

namespace kavoflash {
namespace {

// Texts from a package or a phone: nothing in them may reach the terminal as a control.
TEST(TextTest, PrintableEscapesEveryTerminalControl) {
    // The raw 9B literals are split since the "2" would join the hex escape. E0 80 9B is an
    // overlong spelling of ESC, which a lenient decoder would accept.
    const std::pair<std::string, std::string> cases[] = {
        {"boot.img", "boot.img"},
        {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {"\x1b[2J", "\\x1B[2J"},
        {"a\rb\nc\td", "a\\x0Db\\x0Ac\\x09d"},
        {"del\x7f", "del\\x7F"},
        {"b\xc3\xb6t.img", "b\xc3\xb6t.img"},     // UTF-8 passes
        {"\xe2\x82\xac", "\xe2\x82\xac"},         // three bytes
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // four bytes
        {"\xc2\x9b"
         "2J",
         "\\xC2\\x9B2J"}, // C1 CSI as UTF-8
        {"\x9b"
         "2J",
         "\\x9B2J"},                         // C1 CSI as a raw byte
        {"\xc3", "\\xC3"},                   // cut sequence
        {"\xe0\x80\x9b", "\\xE0\\x80\\x9B"}, // overlong
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"}, // surrogate
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Printable(in), out) << in;
}

} // namespace
} // namespace kavoflash
