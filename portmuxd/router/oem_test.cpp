// Tests of the OEM request framing and the PC-suite broadcasts built on it.
#include "devmgr/devmgr.h"
#include "router/oem.h"
#include "router/router_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the framing byte by byte, then the two broadcasts sent when the Toru app starts or stops.
// The framing tests call the builders directly on local buffers. The Toru test runs against a fake
// radio with a preset result, then compares the requests it recorded and the order of the log
// lines.
TEST(OemFraming, BroadcastRequestBytes) {
    const std::string texts[] = {
        "broadcast -a android.net.action.DUN_BLOCKED", "",
        std::string(251, 'x'), // the longest that fits the 256-byte buffer
    };
    for (const auto& text : texts) {
        // Left uninitialised on purpose of the check below: the zeros after the request can then
        // only be relied on if the builder wrote them.
        char out[OEM_BROADCAST_BUF_SIZE];
        int len = pm_oem_broadcast(out, text.c_str());
        // The 5 is the 4-byte header plus the terminating zero, so the empty text still gives a
        // request of 5 bytes.
        ASSERT_EQ(len, static_cast<int>(text.size()) + 5) << text.size();
        EXPECT_EQ(std::string(out, static_cast<size_t>(len)), pmtest::broadcast_request(text));
        for (size_t i = static_cast<size_t>(len); i < sizeof out; ++i)
            ASSERT_EQ(out[i], 0) << "buffer not zero-filled at " << i;
    }
    char out[OEM_BROADCAST_BUF_SIZE];
    // One character more needs 4 + 252 + 1 = 257 bytes and must be refused.
    EXPECT_EQ(pm_oem_broadcast(out, std::string(252, 'x').c_str()), -1);
}

TEST(OemFraming, LengthIsBigEndianOverTheWholeRequest) {
    // Larger than the request, so that only the second call, with a capacity of 10, runs out of
    // room.
    char out[600];
    std::string payload(300, 'p');
    int len = pm_oem_frame(out, sizeof out, 0x17, 0x00, payload.data(), payload.size());
    ASSERT_EQ(len, 304);
    // 304 is 0x0130. A payload of 300 makes both length bytes nonzero, so swapped bytes would
    // show.
    EXPECT_EQ(static_cast<unsigned char>(out[2]), 0x01);
    EXPECT_EQ(static_cast<unsigned char>(out[3]), 0x30);
    EXPECT_EQ(pm_oem_frame(out, 10, 0x17, 0x00, payload.data(), payload.size()), -1);
}

TEST(OemFraming, UsbStatusRequestBytes) {
    for (bool configured : {true, false}) {
        char out[6];
        ASSERT_EQ(pm_oem_usb_status(out, configured), 6);
        // The length bytes are 0x00, 0x06 because the total counts the header as well as the
        // payload.
        const char want[6] = {0x09, 0x02, 0x00, 0x06, 0x01, static_cast<char>(configured)};
        // Both strings get an explicit length, since the request contains zero bytes that would
        // end a C string early.
        EXPECT_EQ(std::string(out, 6), std::string(want, 6));
    }
}

class ToruAppTest : public pmtest::RouterTest {};

// Each case checks the return value, the exact requests and the log. The case with -4 shows that a
// failed first broadcast neither holds back the second nor changes the result of 1.
TEST_F(ToruAppTest, TwoBroadcastsInOrderWhateverTheResults) {
    struct Case {
        int start;
        int invoke_result;
        const char* service;
        const char* app;
    };
    const Case cases[] = {
        {1, 0, "broadcast -a com.intent.action.TORU_WSSERVICE_START",
         "broadcast -a com.intent.action.TORU_APP_START"},
        {0, 0, "broadcast -a com.intent.action.TORU_WSSERVICE_STOP",
         "broadcast -a com.intent.action.TORU_APP_STOP"},
        {2, -4, "broadcast -a com.intent.action.TORU_WSSERVICE_STOP", // any other value stops
         "broadcast -a com.intent.action.TORU_APP_STOP"},
    };
    for (const auto& c : cases) {
        // The fake's state is static, so it is reset for each case to keep earlier requests out of
        // the comparison.
        pmtest::FakeRadio::reset();
        pmtest::FakeRadio::set_results(1, 0, 0, c.invoke_result, 0);
        mark_log();
        EXPECT_EQ(pm_process_toru_app(c.start), 1) << c.start;
        // Comparing whole vectors checks the order and also that no further request was made.
        EXPECT_EQ(pmtest::FakeRadio::requests(),
                  (std::vector<std::string>{pmtest::broadcast_request(c.service),
                                            pmtest::broadcast_request(c.app)}))
            << c.start;
        std::string l = log();
        const std::string lines[] = {
            std::string("[pm_process_toru_app]") + c.service + " \n",
            std::string("[pm_process_toru_app]") + c.app + " \n",
            c.invoke_result == 0
                ? std::string("InvokeOemRequestHookRaw broadcast TORU_WSSERVICE OK\n")
                : "InvokeOemRequestHookRaw broadcast TORU_WSSERVICE fail " +
                      std::to_string(c.invoke_result) + "\n",
            c.invoke_result == 0 ? std::string("InvokeOemRequestHookRaw broadcast TORU_APP OK\n")
                                 : "InvokeOemRequestHookRaw broadcast TORU_APP fail " +
                                       std::to_string(c.invoke_result) + "\n",
        };
        // Each search starts where the last match ended, so the lines must appear in this order,
        // though other lines may stand between them.
        size_t at = 0;
        for (const auto& line : lines) {
            size_t found = l.find(line, at);
            // EXPECT rather than ASSERT lets the loop go on and report every missing line; a miss
            // leaves the position unchanged.
            EXPECT_NE(found, std::string::npos) << c.start << ": " << line;
            if (found != std::string::npos)
                at = found + line.size();
        }
    }
}

} // namespace
