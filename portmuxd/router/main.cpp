// portmuxd process entry: start-up, the USB status server, and the end after a term signal.
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "router/startup.h"
#include "router/usb_status.h"

#include <pthread.h>

namespace {
void* usb_status_server(void*) {
    for (;;) {
        __initialize_usb_ipc();
        pm_sleep_us(2000000);
    }
}
} // namespace

int main() {
    // A host build starts only inside an existing sandbox root (it says why not).
    if (!pm_paths_ready())
        return 1;
    PM_LOG("Main entered\n");
    pm_init();
    // The USB status server runs on a thread of its own; the main thread waits for the end.
    // Without the term pipe or a thread, it serves here and a term signal ends in its handler.
    pthread_t status;
    if (!pm_term_pipe_ensure() || ::pthread_create(&status, nullptr, usb_status_server, nullptr))
        usb_status_server(nullptr);
    pm_term_wait();
    pm_term_shutdown();
}
