// Tests of the radio journal's decoding of OEM requests and of the simulator's text escapes.
#include "radio.h"
#include "sim_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using phonesim::Radio;

std::string req(std::initializer_list<unsigned char> head, const std::string& payload) {
    std::string r;
    for (unsigned char c : head)
        r += static_cast<char>(c);
    return r + payload;
}

TEST(RadioDecode, EachRequestKind) {
    const std::string text = "broadcast -a android.net.action.DUN_BLOCKED";
    const std::string bcast = req({0x17, 0x00, 0x00, static_cast<unsigned char>(text.size() + 5)},
                                  text + std::string(1, '\0'));
    struct Row {
        std::string request;
        std::string journal;
    };
    const Row rows[] = {
        {bcast, "broadcast \"" + text + "\""},
        {req({0x09, 0x02, 0x00, 0x06, 0x01, 0x01}, ""), "usb-status 1"},
        {req({0x09, 0x02, 0x00, 0x06, 0x01, 0x00}, ""), "usb-status 0"},
        // The length field disagrees with the size: the request is shown whole.
        {req({0x09, 0x02, 0x00, 0x07, 0x01, 0x01}, ""), "malformed 090200070101"},
        {req({0x09, 0x02}, ""), "malformed 0902"},
        // A broadcast without its final zero, or with a zero inside, is not a broadcast.
        {req({0x17, 0x00, 0x00, 0x06}, "ab"), "unknown 0x17/0x00 170000066162"},
        {req({0x17, 0x00, 0x00, 0x07}, std::string("a\0b", 3)), "unknown 0x17/0x00 17000007610062"},
        {req({0x09, 0x02, 0x00, 0x06, 0x01, 0x02}, ""), "unknown 0x09/0x02 090200060102"},
        {req({0x12, 0x34, 0x00, 0x05}, "x"), "unknown 0x12/0x34 1234000578"},
        // Control characters in a broadcast text are shown escaped.
        {req({0x17, 0x00, 0x00, 0x08}, std::string("a\nb\0", 4)), "broadcast \"a\\nb\""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Radio::decode(r.request), r.journal) << phonesim::hex(r.request);
}

TEST(SimText, EscapesBothWays) {
    struct Row {
        const char* escaped;
        std::string bytes;
    };
    const Row rows[] = {
        {"ATZ\\r", "ATZ\r"},
        {"\\r\\nOK\\r\\n", "\r\nOK\r\n"},
        {"\\x81\\x00\\x03", std::string("\x81\x00\x03", 3)},
        {"a\\\\b\\tc", "a\\b\tc"},
    };
    for (const Row& r : rows) {
        std::string out;
        ASSERT_TRUE(phonesim::unescape(r.escaped, &out)) << r.escaped;
        EXPECT_EQ(out, r.bytes) << r.escaped;
        EXPECT_EQ(phonesim::escape(r.bytes), r.escaped);
    }
    std::string out;
    EXPECT_TRUE(phonesim::unescape("a\\sb", &out));
    EXPECT_EQ(out, "a b");
    for (const char* bad : {"\\", "\\x", "\\x4", "\\xg0", "\\q"})
        EXPECT_FALSE(phonesim::unescape(bad, &out)) << bad;
}

TEST(SimText, PatternAndHashAreTheOnesTheToolsShare) {
    // The modem's test pattern and FNV-1a are checked from outside the simulator (tests, the
    // benchmark, the demo): fixed values pin them down.
    EXPECT_EQ(phonesim::pattern_byte(0), 3);
    EXPECT_EQ(phonesim::pattern_byte(1), 134);
    EXPECT_EQ(phonesim::pattern_byte(256), static_cast<unsigned char>((256 * 131 + 7 + 3) & 0xff));
    EXPECT_EQ(phonesim::fnv1a(phonesim::kFnvOffset, "", 0), 14695981039346656037ULL);
    EXPECT_EQ(phonesim::fnv1a(phonesim::kFnvOffset, "a", 1), 0xaf63dc4c8601ec8cULL);
}

} // namespace
