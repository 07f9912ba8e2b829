// Identity and version queries: model, firmware-update support flag, product code, software
// version string and hidden version.
#include "devmgr/handlers.h"

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/properties.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Answers identity queries from system properties and two text files, appending each value to the
// text already in the command buffer and returning the new length. The version string joins the
// PDA, CSC, phone and contents fields with slashes; the hidden version comes from its own file and
// falls back to that string when the file cannot be opened. Values are read again on each request,
// so nothing is kept between calls.
constexpr char kContentsFile[] = "/system/CONTENTS_VND.txt";
constexpr char kHiddenFile[] = "/system/.configure.txt";
// The default carries its own line breaks, which a model read from the property does not get.
constexpr char kDefaultModel[] = "\r\nQM-V5200\r\n";
constexpr char kNoProductCode[] = "XXXXXXXXXXXXXX";
// Leaves room for the longest property value, 91 characters and its zero byte.
constexpr size_t kValueSize = 100;
constexpr size_t kFileTextSize = 256;

// One read of at most 255 bytes from the start of an open file; the text runs to its first zero
// byte, and a line feed as the last byte read is dropped (then `lf_log` is logged).
void read_file_text(int fd, char (&text)[kFileTextSize], const char* lf_log) {
    // Clearing the whole buffer supplies the ending zero byte wherever the read stops, also when
    // it fails or the file is empty.
    std::memset(text, 0, sizeof text);
    ssize_t n = ::read(fd, text, sizeof text - 1);
    // The n > 0 test keeps an empty or failed read from indexing before the buffer. One line feed
    // goes, so "T1\n\n" becomes "T1\n".
    if (n > 0 && text[n - 1] == '\n') {
        text[n - 1] = '\0';
        PM_LOG(lf_log, 10);
    }
}

bool present(int reported_len, const char* value) {
    return reported_len > 0 && value[0] != '\0';
}

} // namespace

int pm_reply_model(char* buf, int len) {
    char value[kValueSize] = {};
    int n = property_get("ro.product.model", value, kDefaultModel);
    PM_LOG("[ro.product.model]: [%s]\n", value);
    return pm_devmgr_append(buf, len, value, static_cast<size_t>(n));
}

int pm_reply_support_qrx(char* buf, int len) {
    char value[kValueSize] = {};
    property_get("ro.build.SupportQRX", value, "TRUE");
    PM_LOG("[ro.build.SupportQRX]: [%s]\n", value);
    return pm_devmgr_append_text(buf, len, value);
}

int pm_reply_product_code(char* buf, int len) {
    char value[kValueSize] = {};
    property_get("ril.product_code", value, kNoProductCode);
    // The match is exact: "Not Active\n" is sent as it stands. The placeholder is the same one an
    // unset property gives.
    if (std::strcmp(value, "Not Active") == 0)
        return pm_devmgr_append_text(buf, len, kNoProductCode);
    PM_LOG("[ril.product_code]: [%s]\n", value);
    return pm_devmgr_append_text(buf, len, value);
}

int pm_build_version_string(char* out) {
    char pda[kValueSize] = {};
    char phone[kValueSize] = {};
    char csc[kValueSize] = {};
    int pda_len = property_get("ro.build.PDA", pda, "");
    PM_LOG("[ro.build.PDA]: [%s]\n", pda);
    int phone_len = property_get("ril.sw_ver", phone, "");
    PM_LOG("[ril.sw_ver]: [%s]\n", phone);
    // These two flags only choose log lines; the version string does not depend on them.
    bool have_pda = present(pda_len, pda);
    bool have_phone = present(phone_len, phone);
    if (have_pda && have_phone)
        PM_LOG("Both Phone and PDA value are present %s\n", pda);
    else if (have_pda)
        PM_LOG("Only PDA is present %s\n", pda);
    else if (have_phone)
        PM_LOG("Only Phone is present %s\n", phone);

    property_get("ril.official_cscver", csc, "");
    PM_LOG("[ril.official_cscver]: [%s]\n", csc);
    size_t csc_len = std::strlen(csc);
    // Only the CSC field loses a line feed; one at the end of the PDA or phone value stays in the
    // string.
    if (csc_len > 0 && csc[csc_len - 1] == '\n') {
        PM_LOG("Last character in the CSCValue is \\n : %d \n", 10);
        csc[csc_len - 1] = '\0';
    }
    PM_LOG("read version from csc [%s]\n", csc);

    char contents[kFileTextSize] = {};
    std::string path = pm_path(kContentsFile);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // What counts is that the file opened, not that it holds text: an empty file gives
    // "P1/K1/M1/", while no file repeats the PDA value as "P1/K1/M1/P1".
    bool have_contents = fd >= 0;
    if (have_contents) {
        PM_LOG("Opened file %s\n", kContentsFile);
        read_file_text(fd, contents, "Last character in the CONTENTS_VNDValue is \\n : %d \n");
        PM_LOG("read version from contents [%s]\n", contents);
        ::close(fd);
    }

    // Three 91-character properties and 255 characters of file text do not fit the 255
    // characters of the version string: the end is cut.
    int n = std::snprintf(out, PM_VERSION_STRING_SIZE, "%s/%s/%s/%s", pda, csc, phone,
                          have_contents ? contents : pda);
    if (n < 0)
        n = 0;
    // snprintf returns the length the full text would need, up to 3 * 91 + 255 + 3 = 531, so it is
    // brought down to the characters stored. Callers use the result as a byte count.
    if (n > PM_VERSION_STRING_SIZE - 1)
        n = PM_VERSION_STRING_SIZE - 1;

    bool neither = !have_pda && !have_phone;
    if (have_contents) {
        if (neither)
            PM_LOG("Contents and CSC files are present but no PDA or Phone value %s %d", out, n);
        else
            PM_LOG("Everything is present %s %d", out, n);
        PM_LOG("Final value to be sent is %s %d", out, n);
    } else if (neither) {
        PM_LOG("CSC value is present %s %d \n", out, n);
    } else {
        PM_LOG("Contents file is not present but final value is present %s %d", out, n);
    }
    return n;
}

int pm_reply_sw_version(char* buf, int len) {
    // pm_build_version_string takes no size and may fill PM_VERSION_STRING_SIZE bytes, so the
    // buffer must be that large.
    char version[PM_VERSION_STRING_SIZE] = {};
    int n = pm_build_version_string(version);
    return pm_devmgr_append(buf, len, version, static_cast<size_t>(n));
}

int pm_reply_hidden_sw_version(char* buf, int len) {
    std::string path = pm_path(kHiddenFile);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a failed open leads to the version string; an empty file that opens adds nothing to the
    // reply.
    if (fd < 0)
        return pm_reply_sw_version(buf, len);
    PM_LOG("Open Hiddenversion file %s\n", kHiddenFile);
    // No initializer is needed, since read_file_text clears the buffer before reading.
    char hidden[kFileTextSize];
    read_file_text(fd, hidden, "Last character in the HIDDENvalue is \\n");
    ::close(fd);
    return pm_devmgr_append_text(buf, len, hidden);
}
