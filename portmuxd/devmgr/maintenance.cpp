// Maintenance and update commands: battery level, application list, FOTA answers and the two
// restarts. (The PC-suite broadcasts, pm_process_toru_app, live in toru_app.cpp.)
#include "devmgr/handlers.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/restart.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Answers requests by placing fixed or patched text in the command buffer through
// pm_devmgr_append, which cuts at the buffer's end and gives the length to send. The battery reply
// starts from a template, and battery_step picks the level and voltage to patch in from the raw
// capacity text. The restart functions loop around pm_platform_restart and do not return, so the
// dispatcher gets no chance to send a reply after them.
constexpr char kCapacityFile[] = "/sys/class/power_supply/battery/capacity";
constexpr char kPowerStateFile[] = "/sys/power/state";
constexpr char kBatteryTemplate[] = "\r\nBATGETLEVEL=3 VOLT=4199mV\r\n";
constexpr int kBatteryLen = 29;
static_assert(sizeof kBatteryTemplate - 1 == kBatteryLen);
// CR LF and "BATGETLEVEL=" take 2 + 12 bytes; the level digit and " VOLT=" add 7 more, which puts
// the voltage at 21.
constexpr int kLevelOffset = 14;
constexpr int kVoltOffset = 21;
constexpr char kAppList[] = "\r\n+APPLIST:0,1,1,0,1,0,1,0,1,0,0,0,0,0,0,1,0,1,1,1,0,0,1,0,0,0,0,0,"
                            "0,0,0,0,0,0,0,0,0,0,0,0\r\n";
static_assert(sizeof kAppList - 1 == 92);
constexpr char kFotaLocation[] = "/Android/data/temp.fota.delta\r\n";
static_assert(sizeof kFotaLocation - 1 == 31);
constexpr char kFotaReady[] = "OKNOERASE\r\n";
static_assert(sizeof kFotaReady - 1 == 11);

struct BatteryStep {
    char level;
    // Must hold four characters, since the battery reply copies exactly 4 bytes.
    const char* millivolts;
};

// The level digit and voltage for the capacity text `t` of `n` bytes, or nullptr when the
// template's values stay. Bytes compare as unsigned values: a byte from 0x80 up is above "4".
const BatteryStep* battery_step(const unsigned char* t, ssize_t n) {
    // Static storage keeps the returned pointers valid after the call.
    static constexpr BatteryStep k0{'0', "3600"}, k1{'1', "3640"}, k2{'2', "3700"}, k3{'3', "3800"},
        k4{'4', "3900"}, k5{'5', "4020"}, k6{'6', "4150"}, kFull{'6', "4210"};
    // The length includes the line feed: "100\n" has 4 bytes.
    if (n == 4)
        return &kFull;
    // One digit and a line feed: 0 to 4 give level 0, 5 to 9 give level 1. A bare "75" also has 2
    // bytes and is taken for a single digit.
    if (n == 2)
        return t[0] <= '4' ? &k0 : &k1;
    // Has to come before the switch, which would put 10 to 14 in level 2 along with 15 to 19.
    if (n == 3 && t[0] == '1' && t[1] <= '4')
        return &k1;
    // From here the first digit decides. Empty text has a zero byte there and reaches the default.
    switch (t[0]) {
    case '1':
    case '2':
        return &k2;
    case '3':
    case '4':
        return &k3;
    case '5':
    case '6':
        return &k4;
    case '7':
    case '8':
        return &k5;
    case '9':
        return &k6;
    default:
        return nullptr;
    }
}

} // namespace

int pm_reply_battery_level(char* buf, int len) {
    char line[kBatteryLen];
    std::memcpy(line, kBatteryTemplate, kBatteryLen);
    std::string path = pm_path(kCapacityFile);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PM_LOG("Error opening file %s\n", kCapacityFile);
    } else {
        PM_LOG("Opened file %s\n", kCapacityFile);
        // Reading at most 99 bytes leaves a terminating zero for the log.
        char text[100] = {};
        ssize_t n = ::read(fd, text, 99);
        PM_LOG("Battery status [%s]\n", text);
        ::close(fd);
        // A failed read counts as empty text, so the template's values stay.
        if (n < 0)
            n = 0;
        if (const BatteryStep* step =
                battery_step(reinterpret_cast<const unsigned char*>(text), n)) {
            line[kLevelOffset] = step->level;
            std::memcpy(line + kVoltOffset, step->millivolts, 4);
        }
    }
    return pm_devmgr_append(buf, len, line, kBatteryLen);
}

int pm_reply_applist(char* buf, int) {
    // The list replaces the echo: it is written from offset 0.
    return pm_devmgr_append(buf, 0, kAppList, sizeof kAppList - 1);
}

int pm_reply_fota_location(char* buf, int len) {
    PM_LOG("FOTA Binary Path: [%s]\n", kFotaLocation);
    return pm_devmgr_append(buf, len, kFotaLocation, sizeof kFotaLocation - 1);
}

int pm_reply_fota_ready(char* buf, int len) {
    PM_LOG("FOTA READY : [%s]\n", kFotaReady);
    return pm_devmgr_append(buf, len, kFotaReady, sizeof kFotaReady - 1);
}

void pm_reboot_for_fota() {
    for (;;) {
        PM_LOG("Rebooting system for FOTA\n");
        int r = pm_platform_restart("arm11_fota");
        PM_LOG("system(reboot) returned [%d]\n", r);
        pm_sleep_s(1);
    }
}

void pm_reboot_to_download() {
    PM_LOG("Wakeup devices...\n");
    int written = 0;
    std::string path = pm_path(kPowerStateFile);
    // Without O_CREAT a missing file stays missing, and the restart goes ahead regardless.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        PM_LOG("Error opening file %s\n", kPowerStateFile);
    } else {
        PM_LOG("Opneed file %s\n", kPowerStateFile);
        written = static_cast<int>(::write(fd, "on", 2));
        PM_LOG("Wakeup devices [%d]\n", written);
        ::close(fd);
    }
    for (;;) {
        PM_LOG("Number of bytes written = [%d]\n", written);
        PM_LOG("Rebooting system....\n");
        int r = pm_platform_restart("download");
        PM_LOG("system(reboot) returned [%d]\n", r);
    }
}

// Has the dispatcher's Handler signature; no return value is needed because the call does not come
// back.
int pm_reboot_for_fota_handler(char*, int) {
    pm_reboot_for_fota();
}

int pm_reboot_to_download_handler(char*, int) {
    pm_reboot_to_download();
}
