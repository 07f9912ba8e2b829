// Identity and version handlers against a sandbox of properties and system files.
#include "devmgr/devmgr_test_support.h"

#include <optional>

namespace devmgr_test {
namespace {

// Runs the identity and version handlers against properties and files that each test sets first,
// and compares the whole reply, including the text passed in as the echo. A table of cases covers
// how the four version fields join. Separate tests cover the three length limits: 255 bytes read
// from a file, 255 characters in the version string and 300 bytes in the command buffer.
class VersionTest : public DevmgrTest {};

// One row of the version table. A null property pointer stands for an unset property and "" for
// one set to nothing; both are expected to give an empty field.
struct VersionCase {
    const char* name;
    const char* pda;
    const char* phone;
    const char* csc;
    std::optional<std::string> contents; // none: no contents file
    std::string expected;
};
// Rows print as their names, so test names stay the same from run to run.
void PrintTo(const VersionCase& row, std::ostream* os) {
    *os << row.name;
}

// Joins the sandbox fixture with the parameter interface, so one test body runs once for each row.
class VersionStringTest : public DevmgrTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionStringTest, SwVersionJoinsTheFourFields) {
    const VersionCase& c = GetParam();
    sb.prop("ro.build.PDA", c.pda);
    sb.prop("ril.sw_ver", c.phone);
    sb.prop("ril.official_cscver", c.csc);
    if (c.contents)
        sb.write("/system/CONTENTS_VND.txt", *c.contents);
    EXPECT_EQ(call(pm_reply_sw_version, "E"), "E" + c.expected);
    char out[PM_VERSION_STRING_SIZE] = {};
    // The direct call must agree with the reply, and its return value must be the string's length.
    EXPECT_EQ(pm_build_version_string(out), static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(out), c.expected);
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores. The three slashes stay even when fields are empty: contents alone give "///T1".
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionStringTest,
    ::testing::Values(
        VersionCase{"NothingKnown", nullptr, nullptr, nullptr, std::nullopt, "///"},
        VersionCase{"EmptyPropertiesCountAsUnset", "", "", "", std::nullopt, "///"},
        VersionCase{"ContentsOnly", nullptr, nullptr, nullptr, "T1\n", "///T1"},
        VersionCase{"AllButContents", "P1", "M1", "K1\n", std::nullopt, "P1/K1/M1/P1"},
        VersionCase{"Everything", "P1", "M1", "K1", "T1", "P1/K1/M1/T1"},
        VersionCase{"PdaAndContents", "P1", nullptr, nullptr, "T1\n", "P1///T1"},
        VersionCase{"OnlyOneLineFeedDropped", "P1", "M1", "K1\n\n", "T1\n\n", "P1/K1\n/M1/T1\n"},
        VersionCase{"PropertyLineFeedsKeptExceptCsc", "P1\n", "M1\n", nullptr, std::nullopt,
                    "P1\n//M1\n/P1\n"},
        VersionCase{"ContentsEndAtZeroByte", "P1", "M1", "K1", "T1\0junk\n"s, "P1/K1/M1/T1"},
        VersionCase{"EmptyContentsFile", "P1", "M1", "K1", "", "P1/K1/M1/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VersionTest, ContentsFileReadOnceUpTo255Bytes) {
    sb.prop("ro.build.PDA", "P");
    // 300 bytes ending in a line feed: only the first 255 are read, and they do not end in one.
    sb.write("/system/CONTENTS_VND.txt", std::string(299, 'c') + "\n");
    char out[PM_VERSION_STRING_SIZE] = {};
    int n = pm_build_version_string(out);
    // "P///" takes 4 of the 255 characters, so 251 of the 255 bytes read from the file fit.
    EXPECT_EQ(std::string(out, n), "P///" + std::string(251, 'c'));
}

TEST_F(VersionTest, OverlongFieldsAreCutAt255Characters) {
    std::string p(91, 'p'), k(91, 'k'), m(91, 'm');
    sb.prop("ro.build.PDA", p.c_str());
    sb.prop("ril.official_cscver", k.c_str());
    sb.prop("ril.sw_ver", m.c_str());
    sb.write("/system/CONTENTS_VND.txt", std::string(200, 't'));
    // The 16 extra bytes hold 'Z', so a write past the version buffer shows up.
    char out[PM_VERSION_STRING_SIZE + 16];
    std::memset(out, 'Z', sizeof out);
    int n = pm_build_version_string(out);
    ASSERT_EQ(n, 255);
    // The full text is 476 characters. Two fields with their slashes take 184, so the cut falls
    // after 71 of the 91 'm' characters and the contents field is lost entirely.
    EXPECT_EQ(std::string(out, n),
              (p + "/" + k + "/" + m + "/" + std::string(200, 't')).substr(0, 255));
    EXPECT_EQ(out[255], '\0');
    EXPECT_EQ(out[256], 'Z') << "wrote past the 256-byte version buffer";
}

TEST_F(VersionTest, SwVersionReplyIsCutToTheCommandBuffer) {
    sb.prop("ro.build.PDA", std::string(91, 'p').c_str());
    sb.prop("ril.sw_ver", std::string(91, 'm').c_str());
    std::string kept = "AT+SWVER" + std::string(150, ' ') + "\r\r\n+SWVER: ";
    std::string reply = call(pm_reply_sw_version, kept);
    ASSERT_EQ(reply.size(), static_cast<size_t>(PM_DEVMGR_BUF_SIZE));
    EXPECT_EQ(reply.substr(0, kept.size()), kept);
    std::string version = std::string(91, 'p') + "//" + std::string(91, 'm') + "/";
    // The kept text is 169 bytes, leaving 131: the 91 'p' characters, two slashes and 38 of the
    // 'm' characters.
    EXPECT_EQ(reply.substr(kept.size()), version.substr(0, 300 - kept.size()));
}

TEST_F(VersionTest, HiddenVersionFromItsFileWithOneLineFeedDropped) {
    sb.prop("ro.build.PDA", "P1");
    sb.write("/system/.configure.txt", "H1\n");
    EXPECT_EQ(call(pm_reply_hidden_sw_version, "E"), "EH1");
    sb.write("/system/.configure.txt", "H1\r\n");
    // Only the line feed is dropped, so the carriage return is sent.
    EXPECT_EQ(call(pm_reply_hidden_sw_version, "E"), "EH1\r");
    sb.write("/system/.configure.txt", "");
    // The empty file still opens, so the reply stays "E" and does not fall back to a version
    // string with P1 in it.
    EXPECT_EQ(call(pm_reply_hidden_sw_version, "E"), "E");
}

TEST_F(VersionTest, HiddenVersionWithoutItsFileIsTheVersionString) {
    sb.prop("ro.build.PDA", "P1");
    sb.prop("ril.sw_ver", "M1");
    sb.prop("ril.official_cscver", "K1\n");
    sb.write("/system/CONTENTS_VND.txt", "T1\n");
    EXPECT_EQ(call(pm_reply_hidden_sw_version, "E"), "EP1/K1/M1/T1");
    // Both handlers must give the same bytes, so the fallback cannot drift from the plain version
    // query.
    EXPECT_EQ(call(pm_reply_hidden_sw_version, "E"), call(pm_reply_sw_version, "E"));
}

TEST_F(VersionTest, ProductCode) {
    struct Row {
        const char* value;
        const char* expected;
    };
    // The two near matches, with a line feed and in lower case, are sent unchanged, which shows
    // that only the exact text is replaced.
    for (const Row& r : {Row{nullptr, "XXXXXXXXXXXXXX"}, Row{"", "XXXXXXXXXXXXXX"},
                         Row{"Not Active", "XXXXXXXXXXXXXX"}, Row{"Not Active\n", "Not Active\n"},
                         Row{"not active", "not active"}, Row{"QMV5200XEU", "QMV5200XEU"}}) {
        sb.prop("ril.product_code", r.value);
        EXPECT_EQ(call(pm_reply_product_code, "E"), "E"s + r.expected)
            << (r.value ? r.value : "(unset)");
    }
}

TEST_F(VersionTest, ModelAndSupportFlagWithTheirDefaults) {
    struct Row {
        // A pointer to the handler lets the model and the support flag share one table.
        int (*handler)(char*, int);
        const char* property;
        const char* value;
        std::string expected;
    };
    // An unset and an empty model both give the default with its line breaks, while a set model
    // comes without any.
    for (const Row& r : {Row{pm_reply_model, "ro.product.model", nullptr, "\r\nQM-V5200\r\n"},
                         Row{pm_reply_model, "ro.product.model", "", "\r\nQM-V5200\r\n"},
                         Row{pm_reply_model, "ro.product.model", "QM-V5200", "QM-V5200"},
                         Row{pm_reply_support_qrx, "ro.build.SupportQRX", nullptr, "TRUE"},
                         Row{pm_reply_support_qrx, "ro.build.SupportQRX", "FALSE", "FALSE"}}) {
        sb.prop(r.property, r.value);
        EXPECT_EQ(call(r.handler, "AT+GMM\r"), "AT+GMM\r" + r.expected) << r.property;
    }
}

TEST_F(VersionTest, LongModelBehindLongEchoIsCut) {
    std::string model(91, 'M');
    sb.prop("ro.product.model", model.c_str());
    std::string echo = "AT+GMM" + std::string(250, ' ') + "\r";
    std::string reply = call(pm_reply_model, echo);
    // The echo is 6 + 250 + 1 = 257 bytes, so 43 of the 91 model characters fit in the 300-byte
    // buffer.
    EXPECT_EQ(reply, echo + model.substr(0, 300 - echo.size()));
}

} // namespace
} // namespace devmgr_test
