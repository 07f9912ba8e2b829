// Host build: a process belongs to this phone when it shares the daemon's process group.
#include "platform/peer_scope.h"

#include <unistd.h>

bool pm_platform_process_on_this_phone(int pid) {
    return pm_read_proc_pgrp(pid) == static_cast<int>(::getpgrp());
}
