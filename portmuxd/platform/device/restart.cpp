// Device form of the phone restart: the Linux reboot call with the reason (CAP_SYS_BOOT).
// Never called on a PC: no test runs the device daemon.
#include "platform/restart.h"

#include "platform/log.h"

#include <linux/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

int pm_platform_restart(const char* reason) {
    PmLogBatch::flush();
    ::sync();
    return static_cast<int>(::syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2,
                                      LINUX_REBOOT_CMD_RESTART2, reason ? reason : ""));
}
