// Radio binding and unsolicited events.
#include "router/ril.h"

#include "platform/clock.h"
#include "platform/dun.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "router/last_thread.h"
#include "router/oem.h"
#include "router/state.h"
#include "vndril_client.h"

#include <cstring>
#include <mutex>

namespace {

// Payload word `i` (32-bit, host order); 0 when the payload is too short to hold it.
int payload_word(const void* data, size_t datalen, size_t i) {
    int32_t v = 0;
    if (data && datalen >= (i + 1) * sizeof v)
        std::memcpy(&v, static_cast<const char*>(data) + i * sizeof v, sizeof v);
    return v;
}

int modem_event(HRilClient client, const void* data, size_t datalen) {
    return pm_smd_modem_event_hdlr(client, data, datalen);
}
int dsr_event(HRilClient client, const void* data, size_t datalen) {
    return pm_smd_dsr_event_hdlr(client, data, datalen);
}
int ps_status_event(HRilClient client, const void* data, size_t datalen) {
    return pm_smd_ps_status_event_hdlr(client, data, datalen);
}
int connection_lost(HRilClient client, const void* data, size_t datalen) {
    return pm_smd_ril_lost_hdlr(client, data, datalen);
}

// The binding made again after the radio connection was lost: one thread at a time, started
// from the library's lost handler (which must not bind itself) and joined before the next.
PmLastThread g_rebinder;
std::mutex g_rebinder_lock;
// A call that was up when the radio went away: its end is announced once the radio is back.
RouterWord<bool> g_call_end_unannounced{false};

void* rebind_main(void*) {
    PM_LOG("[*] radio connection lost: binding again\n");
    if (!pm_smd_ril_Connect()) {
        PM_LOG("[*] radio binding lost for good\n");
        return nullptr;
    }
    PM_LOG("[*] radio bound again\n");
    if (g_call_end_unannounced.exchange(false))
        pm_dun_disconnected_notify();
    return nullptr;
}

constexpr char kGovernorPerformance[] =
    "echo \"performance\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
constexpr char kGovernorConservative[] =
    "echo \"conservative\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";

void dun_notify(const char* text, const char* governor, const char* governor_failed) {
    PM_LOG("Default Data Connection is Up so send broadcast");
    char request[OEM_BROADCAST_BUF_SIZE];
    int len = pm_oem_broadcast(request, text);
    int r = InvokeOemRequestHookRaw(ril_client, request, static_cast<size_t>(len));
    if (r != 0) {
        PM_LOG("InvokeOemRequestHookRaw broadcast fail %d\n", r);
        return;
    }
    PM_LOG("InvokeOemRequestHookRaw broadcast OK\n");
    if (pm_system(governor) < 0)
        PM_LOG("%s", governor_failed);
}

} // namespace

int pm_smd_ril_open_client() {
    void* client = OpenClient_RILD();
    ril_client = client;
    if (!client) {
        PM_LOG("[*] OpenClient_RILD() error\n");
        return 0;
    }
    PM_LOG("[*] pm_smd_ril_open_client sucess %x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(client)));
    return 1;
}

int pm_smd_ril_register_UnSol_Hdlr() {
    const struct {
        uint32_t id;
        RilUnsolicitedHandler handler;
    } table[] = {
        {RIL_EVENT_DUN_CALL_STATE, modem_event},
        {RIL_EVENT_MODEM_LINE, dsr_event},
        {RIL_EVENT_PS_STATUS, ps_status_event},
    };
    for (const auto& row : table) {
        if (RegisterUnsolicitedHandler(ril_client, row.id, row.handler) != 0) {
            PM_LOG("[*] RegisterUnsolicitedHandler() error\n");
            return 0;
        }
    }
    PM_LOG("[*] RegisterUnsolicitedHandler() successfully done \n");
    return 1;
}

int pm_smd_ril_Connect() {
    int r = 0;
    for (int attempt = 0; attempt < RIL_CONNECT_ATTEMPTS; ++attempt) {
        r = Connect_RILD(ril_client);
        if (r == 0) {
            PM_LOG("[*] Connect_RILD()  done \n");
            return 1;
        }
        PM_LOG("[*] Connect_RILD() error %d retrycount %d\n", r, attempt);
        pm_sleep_s(2);
    }
    PM_LOG("[*] Connect_RILD() error %d\n", r);
    return 0;
}

int pm_smd_ril_unregister_UnSol_Hdlr() {
    for (uint32_t id : {RIL_EVENT_DUN_CALL_STATE, RIL_EVENT_MODEM_LINE}) {
        if (RegisterUnsolicitedHandler(ril_client, id, nullptr) != 0) {
            PM_LOG("[*] RegisterUnsolicitedHandler() for NULL  error\n");
            return 0;
        }
    }
    PM_LOG("[*] RegisterUnsolicitedHandler() for NULL successfully done \n");
    return 1;
}

int pm_smd_ril_close_client() {
    void* client = ril_client;
    if (client) {
        if (CloseClient_RILD(client) != 0) {
            PM_LOG("[*] CloseClient_RILD() error\n");
            return 0;
        }
    }
    PM_LOG("[*] pm_smd_ril_close_client %x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(client)));
    ril_client = nullptr;
    return 1;
}

int pm_smd_ril_init() {
    if (!pm_smd_ril_open_client()) {
        PM_LOG("[pm_smd_ril_init] pm_smd_ril_open_client failed\n");
        return 0;
    }
    PM_LOG("[pm_smd_ril_init] pm_smd_ril_open_client successful \n");
    if (!pm_smd_ril_register_UnSol_Hdlr()) {
        PM_LOG("[pm_smd_ril_init] pm_smd_ril_register_UnSol_Hdlr failed\n");
        pm_smd_ril_close_client();
        return 0;
    }
    PM_LOG("[pm_smd_ril_init] pm_smd_ril_register_UnSol_Hdlr successful \n");
    if (!pm_smd_ril_Connect()) {
        PM_LOG("[pm_smd_ril_init] pm_smd_ril_Connect failed\n");
        pm_smd_ril_unregister_UnSol_Hdlr();
        pm_smd_ril_close_client();
        return 0;
    }
    PM_LOG("[pm_smd_ril_init] pm_smd_ril_Connect successful \n");
    // The library tells of a lost connection through a handler of its own; the daemon binds
    // again then (pm_smd_ril_lost_hdlr).
    if (RegisterUnsolicitedHandler(ril_client, RIL_CLIENT_EVENT_DISCONNECTED, connection_lost) != 0)
        PM_LOG("[*] RegisterUnsolicitedHandler() for the lost connection error\n");
    PM_LOG("[pm_smd_ril_init] successful \n");
    return 1;
}

void pm_dun_connected_notify() {
    dun_notify("broadcast -a android.net.action.DUN_CONNECTED", kGovernorPerformance,
               "-----> Cpufreq MAX Setting Failed...!!!");
}

void pm_dun_disconnected_notify() {
    dun_notify("broadcast -a android.net.action.DUN_DISCONNECTED", kGovernorConservative,
               "-----> Cpufreq conservative Setting Failed...!!!");
}

int pm_smd_modem_event_hdlr(void*, const void* data, size_t datalen) {
    int connect = payload_word(data, datalen, 0);
    PM_LOG("[*] pm_smd_modem_event_hdlr event received connect is %d \n", connect);
    if (connect == 1) {
        PM_LOG("[*] pm_smd_modem_event_hdlr Recived Connected Event  \n");
        {
            std::lock_guard<std::mutex> lock(call_state_lock);
            data_path = DATA_PATH_SMD;
            dun_path = DATA_PATH_SMD;
            dun_connected = true;
        }
        pm_dun_connected_notify();
    } else {
        PM_LOG("[*] pm_smd_modem_event_hdlr Recived Disconnected  Event %d  \n", connect);
        // Back in command mode before anything slow is done (the broadcast, the governor's shell
        // command): a command that the PC sends after the modem's NO CARRIER is the daemon's.
        pm_dun_call_ended();
        pm_dun_disconnected_notify();
    }
    return 1;
}

void pm_dun_call_ended() {
    int on_modem = DATA_PATH_SMD;
    {
        std::lock_guard<std::mutex> lock(call_state_lock);
        dun_connected = false;
        // A suspend left over from this call would hold back the PC's data at the start of the
        // next one.
        modem_suspended = false;
        data_path.compare_exchange(on_modem, DATA_PATH_DEFAULT);
        // Whatever path the call's data had left behind (a PC-sync end resets it to the
        // default), the call is over: chunks are classified again and the dial gate applies.
        dun_path = DATA_PATH_DEFAULT;
    }
    if (on_modem == DATA_PATH_SMD)
        PM_LOG("[*] pm_smd_modem_event_hdlr Path is set to DEFAULE  \n");
}

int pm_smd_ril_lost_hdlr(void*, const void*, size_t) {
    PM_LOG("[*] radio connection lost\n");
    if (dun_connected || dun_path == DATA_PATH_SMD) {
        // No end-of-call event can come from a radio that is gone: the call counts as ended
        // now, and its end is announced once the radio is bound again.
        PM_LOG("[*] radio connection lost during a call: the call is treated as ended\n");
        g_call_end_unannounced = true;
        pm_dun_call_ended();
    }
    std::lock_guard<std::mutex> lock(g_rebinder_lock);
    pthread_t tid;
    if (g_rebinder.start(&tid, rebind_main, nullptr) != 0)
        PM_LOG("[*] radio binding thread not started\n");
    return 1;
}

int pm_smd_ril_join_ended_rebinder() {
    return g_rebinder.join_if_ended() ? 1 : 0;
}

int pm_dun_set_pin_status(int bitmap) {
    int fd = pm_dun_open();
    PM_LOG("+\n");
    if (pm_dun_control(fd, PM_DUN_PIN_STATUS_REQUEST, bitmap) < 0) {
        PM_LOG("ioctl error\n");
        if (fd >= 0)
            pm_dun_close(fd);
        return -5;
    }
    pm_dun_close(fd);
    PM_LOG("-\n");
    return 0;
}

int pm_smd_dsr_event_hdlr(void*, const void* data, size_t datalen) {
    PM_LOG("[*] pm_smd_dsr_event_hdlr event received  is received \n");
    int line = payload_word(data, datalen, 0);
    bool on = payload_word(data, datalen, 1) == 1;
    const struct {
        int line;
        const char* which;
        const char* on_text;
        const char* off_text;
        int bit;
    } lines[] = {
        {DUN_LINE_DSR, "data pin is DSR \n", "DSR pinstatus is ON \n", "DSR pinstatus is OFF \n",
         DUN_BIT_DSR},
        {DUN_LINE_DCD, "data pin is DCD \n", "DCD pinstatus is ON \n", "DCD pinstatus is OFF \n",
         DUN_BIT_DCD},
        {DUN_LINE_RI, "data pin is RI \n", "RI pinstatus is ON \n", "RI pinstatus is OFF \n",
         DUN_BIT_RI},
    };
    for (const auto& row : lines) {
        if (row.line != line)
            continue;
        PM_LOG("%s", row.which);
        PM_LOG("%s", on ? row.on_text : row.off_text);
        pm_dun_set_pin_status(on ? row.bit : 0);
        break;
    }
    return 1;
}

int pm_smd_ps_status_event_hdlr(void*, const void* data, size_t datalen) {
    if (!dun_connected) {
        PM_LOG("[*] Received suspend/ resume event but DUN is not up so neglect ");
        return 0;
    }
    int suspend = payload_word(data, datalen, 0);
    PM_LOG("[*] pm_smd_ps_status_event_hdlr event received suspend is %d \n", suspend);
    if (suspend == 0) {
        PM_LOG("[*] pm_smd_ps_status_event_hdlr Received Suspend Event  \n");
        modem_suspended = true;
    } else {
        PM_LOG("[*] pm_smd_ps_status_event_hdlr Received resume  Event %d  \n", suspend);
        modem_suspended = false;
    }
    return 1;
}
