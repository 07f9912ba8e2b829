// Connection information report: field forms, short version forms, connection modes, the busy
// answer, the size limits and the masking of the protected values in the log.
#include "devmgr/devmgr_test_support.h"
#include "router/oem.h"

#include <optional>

namespace devmgr_test {
namespace {

constexpr char kUsbMenu[] = "/sys/devices/platform/android_usb/UsbMenuSel";
// The bytes already in the command buffer when the handler starts: the echoed command up to its
// carriage return, then the reply prefix. They count against the 300-byte buffer, so these 27
// bytes leave 273 for the report.
constexpr char kKept[] = "AT+DEVCONINFO\r+DEVCONINFO: ";
// AES-128 takes a 16-byte key and a 16-byte initialization vector. The two differ, so swapping
// them would not decrypt to the expected text.
const std::string kKey(16, '\x42');
const std::string kIv(16, '\x24');

// Fixture with a complete phone state whose report has no protected values. Tests override single
// properties or files on top of it; the sandbox is new for each test, but rows looped inside one
// test share it.
class DevconinfoTest : public DevmgrTest {
protected:
    void SetUp() override {
        sb.write(PM_AESKEY_FILE, kKey);
        sb.write(PM_IV_FILE, kIv);
        sb.prop("ro.product.model", "QM-V5200");
        // Neither version holds a dot, so the default state takes the fallback that calls the two
        // version handlers instead of the model-plus-suffix short form.
        sb.prop("ro.build.PDA", "P1");
        sb.prop("ril.sw_ver", "M1");
        sb.prop("ril.official_cscver", "K1");
        sb.prop("ril.product_code", "QMV5200XEU");
        sb.write(kUsbMenu, "MTP");
        sb.prop("EXTERNAL_STORAGE_STATE", "mounted");
    }
    // Stores a value encrypted under the key and vector that SetUp wrote. Encryption runs without
    // padding, so `plain` must be a multiple of 16 bytes long; callers fill up with zero bytes
    // where needed.
    void protect(const char* path, const std::string& plain) {
        sb.write(path, openssl_cbc(sb, false, kKey, kIv, plain));
    }
    // The report after the kept echo and prefix.
    std::string report() {
        // Each call builds a new command buffer, so a test can ask for several reports in a row.
        // The kept bytes must come back unchanged, because the handler may only append after them.
        std::string reply = call(pm_reply_devconinfo, kKept);
        EXPECT_EQ(reply.substr(0, sizeof kKept - 1), kKept);
        return reply.substr(sizeof kKept - 1);
    }
};

TEST_F(DevconinfoTest, OrdinaryReport) {
    // Fifteen digits and one zero byte make one cipher block, and the zero is dropped from the
    // field. The PN value fills its block with 16 characters and no terminator, so its end comes
    // from the decrypted length.
    protect(PM_IMEI_FILE, "356938035643809\0"s);
    protect(PM_PN_FILE, "PN12345678901234"s);
    EXPECT_EQ(report(), "MN(QM-V5200);VER(P1/K1/M1/P1);HIDVER(P1/K1/M1/P1);PRD(QMV5200XEU);"
                        "SN();IMEI(356938035643809);PN(PN12345678901234);CON(AT,MTP);LOCK(FALSE);"
                        "SDP(CACHE)\r\n#OK#\r\n");
}

TEST_F(DevconinfoTest, BusyWhenTheModemVersionIsEmpty) {
    // A null pointer removes the property and "" leaves it present but empty; both must give the
    // same answer. The model field has been collected by then, yet BUSY replaces the whole report.
    for (const char* v : {static_cast<const char*>(nullptr), ""}) {
        sb.prop("ril.sw_ver", v);
        EXPECT_EQ(report(), "BUSY");
    }
}

TEST_F(DevconinfoTest, VersionForms) {
    // Supplies the hidden version for the fallback rows. Rows with both versions dotted build
    // HIDVER from the suffixes, so H1 must not show up there.
    sb.write("/system/.configure.txt", "H1\n");
    struct Row {
        const char* name;
        const char* model;
        const char* pda;
        const char* modem;
        std::string expected; // the VER and HIDVER fields
    };
    // The short form needs a dot in both versions. For "X.ABCDEF" the suffix is the four
    // characters ABCD, which follow the model's first nine characters to give QM-V5200ABCD. If one
    // version lacks a dot, both fields come from the fallback with the raw property values.
    for (const Row& r : {
             Row{"both dotted", "QM-V5200", "X.ABCDEF", "Y.WXYZ",
                 "VER(QM-V5200ABCD/QM-V5200ABCD/QM-V5200WXYZ/QM-V5200ABCD);"
                 "HIDVER(QM-V5200ABCD_ABCD/QM-V5200ABCD_ABCD/QM-V5200WXYZ_WXYZ/"
                 "QM-V5200ABCD_ABCD);"},
             Row{"short suffixes, first dot counts", "QM-V5200", "P.1.2", "M.9",
                 "VER(QM-V52001.2/QM-V52001.2/QM-V52009/QM-V52001.2);"
                 "HIDVER(QM-V52001.2_1.2/QM-V52001.2_1.2/QM-V52009_9/QM-V52001.2_1.2);"},
             Row{"model cut to 9", "ABCDEFGHIJKLMN", "P.12345", "M.6789",
                 "VER(ABCDEFGHI1234/ABCDEFGHI1234/ABCDEFGHI6789/ABCDEFGHI1234);"
                 "HIDVER(ABCDEFGHI1234_1234/ABCDEFGHI1234_1234/ABCDEFGHI6789_6789/"
                 "ABCDEFGHI1234_1234);"},
             Row{"no model", "", "P.AB", "M.CD",
                 "VER(AB/AB/CD/AB);HIDVER(AB_AB/AB_AB/CD_CD/AB_AB);"},
             Row{"pda without dot", "QM-V5200", "P1", "M.CD", "VER(P1/K1/M.CD/P1);HIDVER(H1);"},
             Row{"modem without dot", "QM-V5200", "P.AB", "M1", "VER(P.AB/K1/M1/P.AB);HIDVER(H1);"},
             Row{"neither dotted", "QM-V5200", "P1", "M1", "VER(P1/K1/M1/P1);HIDVER(H1);"},
             Row{"no pda", "QM-V5200", "", "M.CD", "VER(/K1/M.CD/);HIDVER(H1);"},
         }) {
        sb.prop("ro.product.model", r.model);
        sb.prop("ro.build.PDA", r.pda);
        sb.prop("ril.sw_ver", r.modem);
        std::string rep = report();
        // "HIDVER(" also contains "VER(", but the VER field stands first, so the first match is
        // the right one. The slice up to PRD then covers both version fields.
        size_t ver = rep.find("VER(");
        size_t prd = rep.find("PRD(");
        ASSERT_NE(ver, std::string::npos) << r.name;
        ASSERT_NE(prd, std::string::npos) << r.name;
        EXPECT_EQ(rep.substr(ver, prd - ver), r.expected) << r.name;
        // An empty model drops the MN field entirely rather than sending "MN()".
        std::string mn = *r.model ? "MN("s + r.model + ");" : "";
        EXPECT_EQ(rep.substr(0, ver), mn) << r.name << ": the report must start with MN or VER";
    }
}

TEST_F(DevconinfoTest, ConnectionModes) {
    struct Row {
        const char* name;
        std::optional<std::string> usb_menu; // none: file missing
        const char* sd;
        const char* storage;
        const char* expected;
    };
    // The rows follow the order of the checks: unreadable settings file, ADB, card, then storage.
    // In the 29-byte row, "MTP" and 26 spaces use up the whole read, so ADB starts just past it.
    for (const Row& r : {
             Row{"no settings file", std::nullopt, "mounted", "mounted", "CON(AT,MTP);"},
             Row{"ADB wins", "MTP,ADB", "mounted", "mounted", "CON(DEBUG);"},
             Row{"ADB beyond 29 bytes is not seen", "MTP" + std::string(26, ' ') + "ADB", nullptr,
                 nullptr, "CON(AT);"},
             Row{"card mounted", "MTP", "mounted", nullptr, "CON(AT,MTP,MTP);"},
             Row{"storage mounted", "MTP", "unmounted", "mounted", "CON(AT,MTP);"},
             Row{"nothing mounted", "MTP", nullptr, "removed", "CON(AT);"},
             Row{"exact comparison", "MTP", "mounted\n", "mounted\n", "CON(AT);"},
         }) {
        // Rows share the sandbox, so a file left by SetUp or an earlier row has to be removed
        // explicitly. The same holds for the properties, where a null pointer unsets the previous
        // row's value.
        if (r.usb_menu)
            sb.write(kUsbMenu, *r.usb_menu);
        else
            sb.remove(kUsbMenu);
        sb.prop("EXTERNAL_STORAGE_STATE_SD", r.sd);
        sb.prop("EXTERNAL_STORAGE_STATE", r.storage);
        std::string rep = report();
        size_t con = rep.find("CON(");
        ASSERT_NE(con, std::string::npos) << r.name;
        EXPECT_EQ(rep.substr(con, rep.find("LOCK(") - con), r.expected) << r.name;
    }
}

TEST_F(DevconinfoTest, ProtectedFieldsEndAtTheirFirstZeroByteOrStayEmpty) {
    // The literal is split because "\035" would be read as a single octal escape. Joined, the
    // pieces are 7 digits, a zero byte and 8 digits, one 16-byte block. No PN file exists, which
    // gives the empty PN().
    protect(PM_IMEI_FILE, "3569380\0"
                          "35643809"s);
    EXPECT_NE(report().find("PRD(QMV5200XEU);SN();IMEI(3569380);PN();CON("), std::string::npos);
    // "Not Active" is replaced by the same fourteen X placeholder that an unset product code gets.
    sb.prop("ril.product_code", "Not Active");
    sb.remove(PM_IMEI_FILE);
    EXPECT_NE(report().find("PRD(XXXXXXXXXXXXXX);SN();IMEI();PN();CON("), std::string::npos);
}

TEST_F(DevconinfoTest, ProtectedValuesAreMaskedInTheLog) {
    // Both values are padded with zeros to 16 bytes below: 15 + 1 and 12 + 4.
    const std::string imei = "356938035643809", pn = "PN-SECRET-77";
    protect(PM_IMEI_FILE, imei + "\0"s);
    protect(PM_PN_FILE, pn + std::string(4, '\0'));
    std::string rep;
    std::string log;
    {
        LogCapture capture(sb.root() + "/log");
        rep = report();
        // Reading the text also restores standard error, so the report has to be built before this
        // call.
        log = capture.text();
    }
    // The reply must carry the real values; without this check, a report that lost them would also
    // pass the log checks.
    EXPECT_NE(rep.find("IMEI(" + imei + ");PN(" + pn + ");"), std::string::npos) << rep;
    EXPECT_EQ(log.find(imei), std::string::npos) << log;
    EXPECT_EQ(log.find(pn), std::string::npos) << log;
    EXPECT_NE(log.find("[DEVCONINFO]SN();IMEI(" + std::string(imei.size(), '*') + ");"),
              std::string::npos)
        << log;
    // The closing log line joins the kept bytes from the buffer with the masked copy of the
    // report, not with the bytes sent.
    EXPECT_NE(log.find("[ret DEVCONINFO]AT+DEVCONINFO\r+DEVCONINFO: MN(QM-V5200);"),
              std::string::npos)
        << log;
}

TEST_F(DevconinfoTest, OverlongValuesAreCutAndTheEndMarkerKept) {
    // 91 characters fit the MN field, whose limit is 94, but exceed VER (90 - 1 - 6 = 83) and
    // HIDVER (90 - 1 - 9 = 80). Without a dot, the versions take the fallback.
    std::string v91(91, 'v');
    for (const char* key : {"ro.product.model", "ro.build.PDA", "ril.sw_ver", "ril.official_cscver",
                            "ril.product_code"})
        sb.prop(key, v91.c_str());
    sb.write("/system/CONTENTS_VND.txt", std::string(255, 't'));
    protect(PM_IMEI_FILE, std::string(32, 'i'));
    protect(PM_PN_FILE, std::string(32, 'p'));
    std::string rep = report();
    // The reply fills the buffer exactly: 27 kept bytes and 273 of report.
    ASSERT_EQ(sizeof kKept - 1 + rep.size(), static_cast<size_t>(PM_DEVMGR_BUF_SIZE));
    EXPECT_TRUE(rep.ends_with("\r\n#OK#\r\n")) << rep;
    // Each field is cut to its buffer, closing bracket kept; then the fields are cut to leave
    // room for the end marker.
    std::string fields =
        "MN(" + v91 + ");VER(" + std::string(83, 'v') + ");HIDVER(" + std::string(80, 'v') + ");";
    // The three fields total 96 + 89 + 89 = 274 bytes, but only 273 - 8 = 265 remain before the
    // marker. HIDVER therefore loses its last 9 bytes, bracket included, and the later fields
    // vanish.
    EXPECT_EQ(rep, fields.substr(0, rep.size() - 8) + "\r\n#OK#\r\n");
}

TEST_F(DevconinfoTest, DispatcherSendsStartBroadcastsThenTheReport) {
    std::string log;
    std::vector<std::string> writes;
    {
        LogCapture capture(sb.root() + "/log");
        // Goes through the dispatcher instead of calling the report handler directly, since the
        // broadcasts belong to the handler in the command table.
        writes = dispatch("AT+DEVCONINFO\r");
        log = capture.text();
    }
    // The capture keeps write boundaries, so this also checks that the final OK is a write of its
    // own.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[0].starts_with("AT+DEVCONINFO\r+DEVCONINFO: MN(QM-V5200);VER("))
        << writes[0];
    EXPECT_TRUE(writes[0].ends_with("LOCK(FALSE);SDP(CACHE)\r\n#OK#\r\n")) << writes[0];
    EXPECT_EQ(writes[1], "\r\nOK\r\n");
    size_t broadcast = log.find("TORU_WSSERVICE_START");
    // With "MN(" right after the tag, this matches the log line of the first field, not the
    // closing summary, which starts with "[ret DEVCONINFO]".
    size_t report_start = log.find("[DEVCONINFO]MN(QM-V5200);");
    ASSERT_NE(broadcast, std::string::npos) << log;
    ASSERT_NE(report_start, std::string::npos) << log;
    EXPECT_LT(broadcast, report_start) << "the broadcasts go out before the report is built";
    // No radio client is connected here: both requests are attempted, both fail, and the
    // report above is unaffected.
    EXPECT_EQ(ril_client.load(), nullptr);
    for (const char* line : {"InvokeOemRequestHookRaw broadcast TORU_WSSERVICE fail -1\n",
                             "InvokeOemRequestHookRaw broadcast TORU_APP fail -1\n"}) {
        size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << line << log;
        // Both failures must be logged before the first field, so the second request is attempted
        // even though the first one failed.
        EXPECT_LT(at, report_start) << line;
    }
}

} // namespace
} // namespace devmgr_test
