// Device build: every process of the system is a process of this phone.
#include "platform/peer_scope.h"

bool pm_platform_process_on_this_phone(int) {
    return true;
}
