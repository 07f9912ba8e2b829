// portmuxd process entry: start-up, then the USB status server on the main thread for ever.
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "router/startup.h"
#include "router/usb_status.h"

int main() {
    // A host build starts only inside an existing sandbox root (it says why not).
    if (!pm_paths_ready())
        return 1;
    PM_LOG("Main entered\n");
    pm_init();
    for (;;) {
        __initialize_usb_ipc();
        pm_sleep_us(2000000);
    }
}
