// PC-suite start/stop broadcasts (TORU web service and application) through the radio client.
#include "devmgr/devmgr.h"

#include "platform/log.h"
#include "router/oem.h"
#include "vndril_client.h"

// Sends two broadcast commands through the radio client, first for the web service and then for
// the application, as a start when the argument is exactly 1 and as a stop for any other value.
// Both requests are built in the same buffer, so the first must be sent before the second is
// built. A failed send is only logged: the second is still tried, and the result is 1 either way.
int pm_process_toru_app(int start) {
    const char* service = start == 1 ? "broadcast -a com.intent.action.TORU_WSSERVICE_START"
                                     : "broadcast -a com.intent.action.TORU_WSSERVICE_STOP";
    const char* app = start == 1 ? "broadcast -a com.intent.action.TORU_APP_START"
                                 : "broadcast -a com.intent.action.TORU_APP_STOP";
    PM_LOG("[pm_process_toru_app]%s \n", service);
    PM_LOG("[pm_process_toru_app]%s \n", app);

    char request[OEM_BROADCAST_BUF_SIZE];
    int len = pm_oem_broadcast(request, service);
    int r = InvokeOemRequestHookRaw(ril_client, request, static_cast<size_t>(len));
    if (r == 0)
        PM_LOG("InvokeOemRequestHookRaw broadcast TORU_WSSERVICE OK\n");
    else
        PM_LOG("InvokeOemRequestHookRaw broadcast TORU_WSSERVICE fail %d\n", r);

    len = pm_oem_broadcast(request, app); // clears the buffer first
    r = InvokeOemRequestHookRaw(ril_client, request, static_cast<size_t>(len));
    if (r == 0)
        PM_LOG("InvokeOemRequestHookRaw broadcast TORU_APP OK\n");
    else
        PM_LOG("InvokeOemRequestHookRaw broadcast TORU_APP fail %d\n", r);
    return 1;
}
