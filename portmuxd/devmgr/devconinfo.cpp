// Connection information report ("AT+DEVCONINFO"): model, versions, product code, identity,
// USB connection modes and two fixed fields, as NAME(value); fields ending in "\r\n#OK#\r\n".
#include "devmgr/handlers.h"

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/properties.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr char kUsbMenuFile[] = "/sys/devices/platform/android_usb/UsbMenuSel";
constexpr char kEndMarker[] = "\r\n#OK#\r\n";
constexpr size_t kEndMarkerLen = sizeof kEndMarker - 1;
constexpr size_t kValueSize = 100;
// Field buffer sizes: each field, closing bracket included, is cut to one less than these.
constexpr size_t kTextField = 100;
constexpr size_t kVersionField = 90;
constexpr size_t kFixedField = 20;
constexpr size_t kModelPart = 9;
constexpr size_t kSuffix = 4;

// NAME(value) plus `close`, with the value cut so that the whole field fits `cap` - 1 bytes.
std::string field(std::string_view name, std::string_view value, size_t cap,
                  std::string_view close = ");") {
    size_t fixed = name.size() + 1 + close.size();
    size_t room = cap - 1 > fixed ? cap - 1 - fixed : 0;
    if (value.size() > room)
        value = value.substr(0, room);
    std::string out(name);
    out += '(';
    out += value;
    out += close;
    return out;
}

void log_field(const std::string& f) {
    PM_LOG("[DEVCONINFO]%s(len:%d)\n", f.c_str(), static_cast<int>(f.size()));
}

// The report as sent, and the same with the protected values replaced by '*' for the log.
struct Report {
    std::string sent;
    std::string logged;
    void add(const std::string& f) { add(f, f); }
    void add(const std::string& f, const std::string& masked) {
        log_field(masked);
        sent += f;
        logged += masked;
    }
};

// A decrypted protected value as text (up to its first zero byte); empty when the file cannot
// be opened.
std::string protected_text(const char* path) {
    unsigned char plain[PM_PROTECTED_BUF_SIZE] = {};
    int n = pm_read_protected_file(path, plain);
    std::string text(reinterpret_cast<const char*>(plain),
                     strnlen(reinterpret_cast<const char*>(plain), static_cast<size_t>(n)));
    OPENSSL_cleanse(plain, sizeof plain);
    return text;
}

void add_protected(Report& r, std::string_view name, const char* path) {
    std::string value = protected_text(path);
    std::string f = field(name, value, kTextField);
    std::string masked = field(name, std::string(value.size(), '*'), kTextField);
    r.add(f, masked);
    OPENSSL_cleanse(value.data(), value.size());
    OPENSSL_cleanse(f.data(), f.size());
}

// Reads a version property and logs it; when it holds a "." the (at most 4) characters after
// the first one are the suffix, and model part + suffix is the short form. Returns the value.
std::string short_form(const char* key, const std::string& model_part, const char* short_name,
                       std::string& suffix, std::string& short_version) {
    char value[kValueSize] = {};
    int n = property_get(key, value, "");
    PM_LOG("[DEVCONINFO]%s(len:%d)\n", value, n);
    if (value[0] != '\0') {
        const char* dot = std::strchr(value, '.');
        PM_LOG("[DEVCONINFO]%s\n", dot ? dot : "");
        if (dot) {
            PM_LOG("[DEVCONINFO]*****\n");
            suffix.assign(dot + 1, strnlen(dot + 1, kSuffix));
            PM_LOG("[DEVCONINFO]%s(len:%d)\n", suffix.c_str(), static_cast<int>(suffix.size()));
            short_version = model_part + suffix;
            PM_LOG("%s:%s(len:%d)\n", short_name, short_version.c_str(),
                   static_cast<int>(short_version.size()));
        }
        PM_LOG("[DEVCONINFO]++++++\n");
    }
    return value;
}

std::string connection_modes() {
    std::string path = pm_path(kUsbMenuFile);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PM_LOG("Opening of the usb settings file failed fd is %d & errno is %d\n", fd, errno);
        return "AT,MTP";
    }
    char text[30] = {};
    ssize_t n = ::read(fd, text, 29);
    PM_LOG(" fd is %d Content read is [%s]  length is %d  \n", fd, text, static_cast<int>(n));
    ::close(fd);
    if (std::strstr(text, "ADB"))
        return "DEBUG";
    char value[kValueSize] = {};
    property_get("EXTERNAL_STORAGE_STATE_SD", value, "");
    if (std::strcmp(value, "mounted") == 0) {
        PM_LOG("[EXTERNAL_STORAGE_STATE_SD] mounted\n");
        return "AT,MTP,MTP";
    }
    PM_LOG("[EXTERNAL_STORAGE_STATE_SD] unmounted\n");
    std::memset(value, 0, sizeof value);
    property_get("EXTERNAL_STORAGE_STATE", value, "");
    if (std::strcmp(value, "mounted") == 0) {
        PM_LOG("[EXTERNAL_STORAGE_STATE] mounted\n");
        return "AT,MTP";
    }
    PM_LOG("[EXTERNAL_STORAGE_STATE] unmounted\n");
    return "AT";
}

void log_reply(const char* buf, int kept, const std::string& logged, int total) {
    PM_LOG("[ret DEVCONINFO]%.*s%.*s(len:%d)\n",
           static_cast<int>(strnlen(buf, static_cast<size_t>(kept))), buf, total - kept,
           logged.c_str(), total);
}

} // namespace

int pm_reply_devconinfo(char* buf, int len) {
    Report report;
    char model[kValueSize] = {};
    property_get("ro.product.model", model, "");
    std::string model_part;
    if (model[0] != '\0') {
        report.add(field("MN", model, kTextField));
        model_part.assign(model, strnlen(model, kModelPart));
    }

    std::string pda_suffix, pdaver, modem_suffix, modemver;
    short_form("ro.build.PDA", model_part, "pdaver", pda_suffix, pdaver);
    std::string modem = short_form("ril.sw_ver", model_part, "modemver", modem_suffix, modemver);
    if (modem.empty()) {
        int total = pm_devmgr_append_text(buf, len, "BUSY");
        PM_LOG("[ret DEVCONINFO]%.*s(len:%d)\n",
               static_cast<int>(strnlen(buf, static_cast<size_t>(total))), buf, total);
        return total;
    }

    if (!pdaver.empty() && !modemver.empty()) {
        report.add(
            field("VER", pdaver + "/" + pdaver + "/" + modemver + "/" + pdaver, kVersionField));
        std::string p = pdaver + "_" + pda_suffix;
        std::string m = modemver + "_" + modem_suffix;
        report.add(field("HIDVER", p + "/" + p + "/" + m + "/" + p, kVersionField));
    } else {
        char version[PM_DEVMGR_BUF_SIZE] = {};
        PM_LOG("SW Version Request\n");
        pm_reply_sw_version(version, 0);
        PM_LOG("%s\n", version);
        report.add(field("VER", version, kVersionField));
        char hidden[PM_DEVMGR_BUF_SIZE] = {};
        PM_LOG("Hidden Version Request\n");
        pm_reply_hidden_sw_version(hidden, 0);
        PM_LOG("%s\n", hidden);
        report.add(field("HIDVER", hidden, kVersionField));
    }

    char product[kValueSize] = {};
    property_get("ril.product_code", product, "XXXXXXXXXXXXXX");
    if (std::strcmp(product, "Not Active") == 0)
        std::strcpy(product, "XXXXXXXXXXXXXX");
    report.add(field("PRD", product, kTextField));
    add_protected(report, "SN();IMEI", PM_IMEI_FILE);
    add_protected(report, "PN", PM_PN_FILE);
    report.add(field("CON", connection_modes(), kTextField));
    report.add(field("LOCK", "FALSE", kFixedField));
    report.add(field("SDP", "CACHE", kFixedField, ")"));
    PM_LOG("[DEVCONINFO]%s(len:%d)\n", kEndMarker, static_cast<int>(kEndMarkerLen));

    // Long values can make the report outgrow the command buffer: the fields are cut, the end
    // marker that the PC waits for is kept.
    int kept = len;
    size_t room = len < PM_DEVMGR_BUF_SIZE ? static_cast<size_t>(PM_DEVMGR_BUF_SIZE - len) : 0;
    size_t fields = room > kEndMarkerLen ? room - kEndMarkerLen : 0;
    if (report.sent.size() > fields) {
        report.sent.resize(fields);
        report.logged.resize(fields);
    }
    len = pm_devmgr_append(buf, len, report.sent.data(), report.sent.size());
    len = pm_devmgr_append(buf, len, kEndMarker, kEndMarkerLen);
    report.logged += kEndMarker;
    log_reply(buf, kept, report.logged, len);
    OPENSSL_cleanse(report.sent.data(), report.sent.size());
    return len;
}
