// Dispatcher: keyword matching, reply framing as the PC sees it, invalid input, and replies that
// must stay inside the 300-byte command buffer.
#include "devmgr/devmgr_test_support.h"

#include "devmgr/commands.h"

namespace devmgr_test {
namespace {

// Feeds request chunks to dispatch() and compares the USB writes it returns with the expected
// list, so the split into writes is checked along with the bytes. An ordinary request yields the
// echo with its value and then kOk; an unsupported one yields a single write ending in ERROR, and
// ATZ yields kOk alone. The properties set in SetUp supply the values the rows expect. Invalid
// lengths go straight to pm_process_devmgr_command, where the return value can be seen.
const std::string kOk = "\r\nOK\r\n";

class DispatcherTest : public DevmgrTest {
protected:
    // Short, differing values make a swapped field show up in the expected P1/K1/M1/P1.
    void SetUp() override {
        sb.prop("ro.product.model", "QM-V5200");
        sb.prop("ro.build.PDA", "P1");
        sb.prop("ril.sw_ver", "M1");
        sb.prop("ril.official_cscver", "K1");
        sb.prop("ril.product_code", "QMV5200XEU");
        sb.prop("ro.build.SupportQRX", "TRUE");
        // The file ends in a line feed, yet the expected reply is "+HIDSWVER: H1" without one.
        sb.write("/system/.configure.txt", "H1\n");
    }
};

TEST_F(DispatcherTest, FramingAsThePcSeesIt) {
    struct Row {
        std::string chunk;
        std::vector<std::string> writes;
    };
    // Keywords match as prefixes, whatever their case, so AT+GMMX is answered like AT+GMM. "AT+GM"
    // plus CR has the 6 bytes AT+GMM needs, but its last byte is CR instead of M, so it gets
    // ERROR.
    for (const Row& r : {
             Row{"AT+GMM\r", {"AT+GMM\rQM-V5200", kOk}},
             Row{"at+gmm\r", {"at+gmm\rQM-V5200", kOk}},
             Row{"AT+GMMX\r", {"AT+GMMX\rQM-V5200", kOk}},
             Row{"AT+CGMM\r", {"AT+CGMM\rQM-V5200", kOk}},
             Row{"AT+GM\r", {"AT+GM\r\r\nERROR\r\n"}},
             Row{"AT+XYZ\r", {"AT+XYZ\r\r\nERROR\r\n"}},
             Row{"ATZ\r", {kOk}},
             Row{"atz\r\n", {kOk}},
             Row{"AT+SWVER\r", {"AT+SWVER\r\r\n+SWVER: P1/K1/M1/P1", kOk}},
             Row{"AT+SWVER\r\n", {"AT+SWVER\r\n\r\n+SWVER: P1/K1/M1/P1", kOk}},
             Row{"AT+HIDSWVER\r", {"AT+HIDSWVER\r\r\n+HIDSWVER: H1", kOk}},
             Row{"AT+PRODUCTCODE\r", {"AT+PRODUCTCODE\r\r\n+PRODUCTCODE: QMV5200XEU", kOk}},
             Row{"AT+SUPPORTQRX\r", {"AT+SUPPORTQRX\r\r\n+SUPPORTQRX: TRUE", kOk}},
             Row{"AT+GSN\r", {"AT+GSN\r", kOk}}, // no identity file
             Row{"AT+CGSN\r", {"AT+CGSN\r", kOk}},
             Row{"AT+IMEINUM\r", {"AT+IMEINUM\r\r\n+IMEINUM: ", kOk}},
             Row{"AT+PROF=\r", {"AT+PROF=\r", kOk}},
             Row{"AT+PROF=CONTINUE\r", {"AT+PROF=CONTINUE\r+CME ERROR:2000\r\n", kOk}},
         }) {
        EXPECT_EQ(dispatch(r.chunk), r.writes) << r.chunk;
    }
}

TEST_F(DispatcherTest, InvalidInputWritesNothing) {
    char buf[PM_DEVMGR_BUF_SIZE] = "A";
    EXPECT_EQ(pm_process_devmgr_command(buf, 1), -1);
    EXPECT_EQ(pm_process_devmgr_command(buf, 0), -1);
    EXPECT_EQ(pm_process_devmgr_command(nullptr, 5), -1);
    EXPECT_EQ(pm_process_devmgr_command(buf, -3), -1);
    // 299 is one above the 298 bytes the dispatcher accepts.
    EXPECT_EQ(pm_process_devmgr_command(buf, PM_DEVMGR_BUF_SIZE - 1), -1);
    EXPECT_TRUE(usb.writes().empty());
}

TEST_F(DispatcherTest, EveryKeywordHasATableRow) {
    // An unrecognised chunk gets ERROR without OK; every keyword the classifier admits must be
    // answered otherwise (the restarts are left out: they end the process).
    for (const char* keyword : kDevmgrKeywords) {
        std::string k = keyword;
        if (k == "AT+QRX?" || k == "AT+FOTASTART")
            continue;
        std::vector<std::string> w = dispatch(k + "\r");
        // Stops before w.back() and w[0] are used on an empty list.
        ASSERT_FALSE(w.empty()) << k;
        EXPECT_EQ(w.back(), kOk) << k;
        EXPECT_EQ(w[0].find("ERROR"), std::string::npos) << k;
    }
}

TEST_F(DispatcherTest, RepliesStayInsideTheCommandBuffer) {
    std::string model(91, 'M');
    sb.prop("ro.product.model", model.c_str());
    struct Row {
        std::string chunk;
        std::string first_write;
    };
    const std::string pad(298 - 8, ' ');
    // 8 keyword bytes, 289 blanks and CR make 298, the longest accepted request.
    const std::string swver = "AT+SWVER" + std::string(298 - 9, ' ') + "\r";
    // The model row has a 257-byte echo (6 + 250 + 1), which leaves 43 of the 300 bytes for the
    // 91-byte model. For the unknown command 298 + 9 exceeds 300, so the echo is cut to 291 to
    // keep the 9-byte ERROR line.
    for (const Row& r : {
             // 298 bytes of echo: the prefix and the value are cut to the 2 bytes left.
             Row{swver, swver + "\r\n"},
             Row{"AT+GMM" + std::string(250, ' ') + "\r",
                 "AT+GMM" + std::string(250, ' ') + "\r" + model.substr(0, 43)},
             // An unrecognised 298-byte chunk keeps its ERROR line whole.
             Row{"AT+NOPE" + std::string(290, ' ') + "\r",
                 ("AT+NOPE" + std::string(290, ' ')).substr(0, 291) + "\r\nERROR\r\n"},
         }) {
        ASSERT_LE(r.chunk.size(), 298u);
        std::vector<std::string> w = dispatch(r.chunk);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0], r.first_write);
        EXPECT_LE(w[0].size(), static_cast<size_t>(PM_DEVMGR_BUF_SIZE));
    }
}

TEST_F(DispatcherTest, ApplistWithoutEcho) {
    std::vector<std::string> w = dispatch("AT+APPLIST\r");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(w[0].starts_with("\r\n+APPLIST:0,1,1,0,")) << w[0];
    EXPECT_EQ(w[0].size(), 92u);
    EXPECT_EQ(w[1], kOk);
}

} // namespace
} // namespace devmgr_test
