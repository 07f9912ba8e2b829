// Shared set-up of the daemon's fuzz targets.
#include "fuzz_sandbox.h"

#include "router/usb_write.h"
#include "router/write_hook.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace pmfuzz {

namespace {

// Builds a temporary directory tree that stands in for the phone's file system and collects in
// memory what the daemon writes to the USB port. make_sandbox has to run first: write_file and
// set_property only put g_root in front of their path, so with an empty g_root they would write to
// the host's own folders. After capture_usb, capture_write appends each write to g_usb under
// g_usb_lock, and both forms of take_usb empty that buffer, so each byte is handed out once.
std::string g_root;
std::mutex g_usb_lock;
std::string g_usb;
std::condition_variable g_usb_came;

// phone_path must start with a slash, as it is joined to g_root as plain text. An error in making
// the parent folders is not looked at here: the file then fails to open, and that ends the
// process.
void write_file(const std::string& phone_path, const std::string& bytes) {
    std::filesystem::path p = g_root + phone_path;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) {
        std::fprintf(stderr, "fuzz sandbox: cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

// Reports the whole length as written, so the caller never meets a short write or an error.
ssize_t capture_write(int, const void* data, size_t len) {
    std::lock_guard<std::mutex> g(g_usb_lock);
    g_usb.append(static_cast<const char*>(data), len);
    g_usb_came.notify_all();
    return static_cast<ssize_t>(len);
}

void remove_root() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing while the process exits.
    if (!g_root.empty())
        std::filesystem::remove_all(g_root, ec);
}

} // namespace

void make_sandbox(const char* time_scale) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pm-fuzz.XXXXXX";
    if (!::mkdtemp(templ.data())) {
        std::perror("fuzz sandbox: mkdtemp");
        std::exit(1);
    }
    g_root = templ;
    // Registered after g_root was constructed, so the handler runs before that string is
    // destroyed. An abort skips it and leaves the folder behind.
    std::atexit(remove_root);
    ::setenv("PORTMUXD_ROOT", g_root.c_str(), 1);
    ::setenv("PORTMUXD_TIME_SCALE", time_scale, 1);
    ::setenv("PORTMUXD_LOG", "/dev/null", 1);

    const char* props[][2] = {
        {"ro.product.model", "QM-V5200"},       {"ro.build.PDA", "V5200XXKJ1"},
        {"ril.sw_ver", "V5200XXKJ2"},           {"ril.official_cscver", "V5200OXAKJ1"},
        {"ril.product_code", "QMV5200ZKAXEU1"}, {"ro.build.SupportQRX", "TRUE"},
        {"gsm.allowIS.set", "false"},           {"gsm.defaultpdpcontext.active", "false"},
        {"EXTERNAL_STORAGE_STATE", "mounted"},  {"EXTERNAL_STORAGE_STATE_SD", "unmounted"},
    };
    for (const auto& p : props)
        set_property(p[0], p[1]);
    for (const char* dir : {"/dev/socket", "/dev/svnet0", "/data"})
        std::filesystem::create_directories(g_root + dir);
    write_file("/sys/class/vnd/switch/usb_sel", "PDA\n");
    write_file("/sys/class/vnd/switch/usb_state", "USB_STATE_CONFIGURED\n");
    write_file("/sys/devices/platform/android_usb/UsbMenuSel", "MTP\n");
    write_file("/sys/class/power_supply/battery/capacity", "87\n");
    write_file("/sys/power/state", "mem\n");
    write_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "ondemand\n");
    write_file("/dev/dun", "");
    write_file("/system/CONTENTS_VND.txt", "V5200XXKJ1_CONTENTS\n");
    write_file("/system/.configure.txt", "V5200XXKJ1_HIDDEN\n");
    // Three 128-byte transfer chunks and a short tail.
    std::string profile = "<?xml version=\"1.0\"?>\r\n<DeviceProfile>\r\n";
    // The 40-byte head grows by 44-byte items: eight give 392, so a ninth brings it to 436. The
    // closing tag makes 454 bytes, which is 3 * 128 + 70.
    while (profile.size() < 400)
        profile += "  <Item>#OK# inside a value is data</Item>\r\n";
    profile += "</DeviceProfile>\r\n";
    write_file("/system/etc/toru/Device.xml", profile);
    write_file("/system/etc/toru/Memo.xml", "");
    // The key and IV, and ciphertexts of a full and a short last block: their plaintext is
    // whatever the key makes of them, which is what a fuzzer wants.
    std::string key(16, '\0'), iv(16, '\0'), imei(31, '\0'), pn(32, '\0');
    for (size_t i = 0; i < 32; ++i) {
        if (i < 16) {
            key[i] = static_cast<char>(0x11 * i + 3);
            iv[i] = static_cast<char>(0x25 * i + 7);
        }
        // imei has 31 bytes, one full 16-byte block and 15 more, so the last pass must skip it.
        if (i < imei.size())
            imei[i] = static_cast<char>(0x3b * i + 1);
        pn[i] = static_cast<char>(0x47 * i + 5);
    }
    write_file("/data/misc/radio/mgzc", key);
    write_file("/data/misc/radio/dakl", iv);
    write_file("/data/misc/radio/ahrh", imei);
    write_file("/data/misc/radio/dlnk", pn);
    write_file("/reboot-requests", "");
}

const std::string& root() {
    return g_root;
}

void set_property(const char* name, const char* value) {
    write_file(std::string("/properties/") + name, value);
}

void capture_usb() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("fuzz sandbox: /dev/null");
        std::exit(1);
    }
    // The hook goes in before usb_fd is set, so once the port looks open the writes already reach
    // capture_write.
    pm_set_write_fn_for_test(capture_write);
    usb_fd = fd;
}

std::string take_usb(size_t at_least, int ms) {
    std::unique_lock<std::mutex> g(g_usb_lock);
    // The predicate is tested before sleeping too, so bytes that came earlier count. On a timeout
    // the caller gets what there is, perhaps nothing.
    g_usb_came.wait_for(g, std::chrono::milliseconds(ms), [&] { return g_usb.size() >= at_least; });
    std::string out;
    out.swap(g_usb);
    return out;
}

std::string take_usb() {
    std::lock_guard<std::mutex> g(g_usb_lock);
    std::string out;
    out.swap(g_usb);
    return out;
}

} // namespace pmfuzz
