// Linux process credentials (prctl, setuid, capset).
#include "platform/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Passes three credential changes straight to Linux and returns its result: 0 on success, -1 with
// errno set on failure.
int pm_keep_capabilities(int value) {
    return ::prctl(PR_SET_KEEPCAPS, static_cast<unsigned long>(value), 0, 0, 0);
}

int pm_set_user(uid_t uid) {
    return ::setuid(uid);
}

int pm_set_capabilities_v1(uint32_t effective, uint32_t permitted, uint32_t inheritable) {
    __user_cap_header_struct header{};
    // This version has 32-bit capability sets, so one data structure is enough.
    header.version = _LINUX_CAPABILITY_VERSION_1; // 0x19980330
    // Zero means the calling thread.
    header.pid = 0;
    __user_cap_data_struct data{};
    data.effective = effective;
    data.permitted = permitted;
    data.inheritable = inheritable;
    return static_cast<int>(::syscall(SYS_capset, &header, &data));
}
