// portmuxd process entry: start-up, then the USB status server on the main thread for ever.
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "router/startup.h"
#include "router/usb_status.h"

#include <cstdio>
#include <sys/stat.h>

int main() {
    // A host build works only inside a sandbox root; it must never reach the machine's own
    // /dev, /sys, /data or /system.
    struct stat st;
    if (!pm_sandbox_root_ok() || ::stat(pm_sandbox_root().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "portmuxd: PORTMUXD_ROOT must name an existing sandbox directory "
                             "(host build); not starting\n");
        return 1;
    }
    PM_LOG("Main entered\n");
    pm_init();
    for (;;) {
        __initialize_usb_ipc();
        pm_sleep_us(2000000);
    }
}
