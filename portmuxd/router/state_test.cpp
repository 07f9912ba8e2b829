// Tests of pm_strnicmp and the OEM request framing.
#include "router/oem.h"
#include "router/router_test_support.h"
#include "router/state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the case-blind comparison and the byte layout of OEM requests. The functions work on the
// caller's buffers, so these tests need no port, modem or router thread. Framing is checked at its
// size limits as well as for ordinary requests.
TEST(Strnicmp, ComparesExactlyNBytesIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int sign; // -1, 0, 1
    };
    const Case cases[] = {
        {"at+swver", "AT+SWVER", 8, 0},
        {"AT+SWVEX", "AT+SWVER", 7, 0}, // only the first n bytes count
        {"AT+SWVEA", "AT+SWVER", 8, -1},
        {"ATZ", "atz", 3, 0},
        {"b", "A", 1, 1},
        {"\xe9", "a", 1, 1}, // bytes compare as unsigned values
        {"anything", "else", 0, 0},
    };
    for (const auto& c : cases) {
        int r = pm_strnicmp(c.a, c.b, c.n);
        // Reduces the result to its sign, so the table need not fix the size of a difference.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // The difference is taken after case folding: 98 - 97 = 1, not 98 - 65.
    EXPECT_EQ(pm_strnicmp("b", "A", 1), 'b' - 'a');
}

TEST(OemFraming, BroadcastRequestBytes) {
    const std::string texts[] = {
        "broadcast -a android.net.action.DUN_BLOCKED", "",
        std::string(251, 'x'), // the longest that fits the 256-byte buffer
    };
    for (const auto& text : texts) {
        char out[OEM_BROADCAST_BUF_SIZE];
        int len = pm_oem_broadcast(out, text.c_str());
        // The request is five bytes longer than its text, so 251 characters fill the 256-byte
        // buffer exactly and leave no tail for the zero check below.
        ASSERT_EQ(len, static_cast<int>(text.size()) + 5) << text.size();
        EXPECT_EQ(std::string(out, static_cast<size_t>(len)), pmtest::broadcast_request(text));
        for (size_t i = static_cast<size_t>(len); i < sizeof out; ++i)
            ASSERT_EQ(out[i], 0) << "buffer not zero-filled at " << i;
    }
    char out[OEM_BROADCAST_BUF_SIZE];
    // 252 + 5 = 257 bytes would overrun the buffer, so the request is refused.
    EXPECT_EQ(pm_oem_broadcast(out, std::string(252, 'x').c_str()), -1);
}

TEST(OemFraming, LengthIsBigEndianOverTheWholeRequest) {
    char out[600];
    std::string payload(300, 'p');
    int len = pm_oem_frame(out, sizeof out, 0x17, 0x00, payload.data(), payload.size());
    // The length counts the four header bytes too: 300 + 4 = 304 = 0x0130, sent as 0x01 then 0x30.
    // A payload above 255 is needed to show the byte order.
    ASSERT_EQ(len, 304);
    EXPECT_EQ(static_cast<unsigned char>(out[2]), 0x01);
    EXPECT_EQ(static_cast<unsigned char>(out[3]), 0x30);
    EXPECT_EQ(pm_oem_frame(out, 10, 0x17, 0x00, payload.data(), payload.size()), -1);
}

TEST(OemFraming, UsbStatusRequestBytes) {
    for (bool configured : {true, false}) {
        char out[6];
        ASSERT_EQ(pm_oem_usb_status(out, configured), 6);
        // The length field 0x0006 covers all six bytes. The strings below are built with an
        // explicit size because the zero bytes would otherwise cut them short.
        const char want[6] = {0x09, 0x02, 0x00, 0x06, 0x01, static_cast<char>(configured)};
        EXPECT_EQ(std::string(out, 6), std::string(want, 6));
    }
}

} // namespace
