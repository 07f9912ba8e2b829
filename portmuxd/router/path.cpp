// Data path selection and the DUN dial gate.
#include "router/path.h"

#include "common/text.h"
#include "devmgr/commands.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "router/oem.h"
#include "router/state.h"
#include "vndril_client.h"

#include <cstring>

namespace {
// Chooses where a chunk from the PC goes by matching the start of its text, ignoring case. PC-sync
// starts are tested first, then device manager keywords, and what is left passes through the dial
// gate before it falls to the modem path. The gate reads two system properties, announces its
// decision by a broadcast through the radio client, and can hold the calling thread while it
// polls.
constexpr char kPcSyncStart[] = "AT+SYNCML=ZYNEXSTART";
constexpr char kDial[] = "ATDT";
constexpr int kGateReadings = 51;

bool starts_with_nocase(const char* text, const char* keyword) {
    size_t n = std::strlen(keyword);
    return std::strlen(text) >= n && pm_strnicmp(text, keyword, n) == 0;
}

// A property in a zero-filled 100-byte buffer; returns the length.
int read_property(const char* name, char (&value)[100]) {
    std::memset(value, 0, sizeof value);
    return property_get(name, value, nullptr);
}
} // namespace

int IsPcSyncCmd(const char* text) {
    // The keyword has 20 characters, so a 19-character prefix fails and anything after the keyword
    // is accepted.
    return (std::strlen(text) > 19 && pm_strnicmp(text, kPcSyncStart, 20) == 0) ? 1 : 0;
}

int IsDeviceManagerCmd(const char* text) {
    PM_LOG("IsDeviceManagerCmd buffer in usb = %s\n", text);
    for (const char* keyword : kDevmgrKeywords) {
        if (starts_with_nocase(text, keyword))
            return 1;
    }
    return 0;
}

void pm_ril_send_broadcast(const char* text) {
    PM_LOG("SendOemRequestHookRaw buf:%s", text);
    char request[OEM_BROADCAST_BUF_SIZE];
    int len = pm_oem_broadcast(request, text);
    // A negative length from building the request skips the radio call and is logged as failure
    // -1.
    int r = len < 0 ? -1 : InvokeOemRequestHookRaw(ril_client, request, static_cast<size_t>(len));
    if (r == 0)
        PM_LOG("InvokeOemRequestHookRaw broadcast OK\n");
    else
        PM_LOG("InvokeOemRequestHookRaw broadcast fail %d\n", r);
}

int pm_dun_dial_check(const char* text) {
    if (std::strlen(text) <= 3 || !starts_with_nocase(text, kDial))
        return 0;
    char value[100];
    int len = read_property("gsm.allowIS.set", value);
    PM_LOG("gsm.allowIS.set value: %s, len:%d", value, len);
    // The match is exact: "TRUE" or "true" with a trailing newline does not block the dial.
    if (len > 0 && std::strcmp(value, "true") == 0) {
        PM_LOG("[ActiveSync] Internet sharing has banned due to security policy.");
        pm_ril_send_broadcast("broadcast -a android.net.action.DUN_BLOCKED");
        return 2;
    }
    len = read_property("gsm.defaultpdpcontext.active", value);
    // An unset or empty property lets the dial through at once, with no broadcast.
    if (!(len > 0 && std::strcmp(value, "true") == 0))
        return 0;
    PM_LOG("Default Data Connection is Up so send broadcast");
    pm_ril_send_broadcast("broadcast -a android.net.action.DUN_ATTEMPTED");
    // Only an exact "false" ends the wait early; here an empty value counts as still up. If the
    // third reading is "false", two waits and the final pause add up to three sleeps.
    for (int reading = 1; reading <= kGateReadings; ++reading) {
        read_property("gsm.defaultpdpcontext.active", value);
        if (std::strcmp(value, "false") == 0) {
            pm_sleep_s(1);
            return 0;
        }
        // The last reading returns without sleeping, so 51 readings have 50 waits between them.
        if (reading == kGateReadings) {
            PM_LOG("Data Connection is not yet down");
            return 1;
        }
        PM_LOG("Waiting for the Data Connection to be down");
        pm_sleep_s(1);
    }
    return 1;
}

int pm_get_data_path() {
    const char* text = usb_rx_buf;
    if (IsPcSyncCmd(text)) {
        PM_LOG("Data Path Found is PC-SYNC \n");
        return DATA_PATH_PC_SYNC;
    }
    if (IsDeviceManagerCmd(text)) {
        PM_LOG("Data Path Found is DEVICE MANAGER \n");
        return DATA_PATH_PM_DEVICE_MANAGER;
    }
    // Called last because it may block and send broadcasts, which chunks matched above must not
    // trigger.
    int r = pm_dun_dial_check(text);
    if (r == 1) {
        PM_LOG("Command is related to DUN Dial\n");
        return DATA_PATH_DEFAULT;
    }
    if (r == 2) {
        PM_LOG("[ActiveSync] DATA_PATH_BLOCKED");
        return DATA_PATH_BLOCKED;
    }
    PM_LOG("Data Path Found is DATA_PATH_SMD \n");
    return DATA_PATH_SMD;
}
