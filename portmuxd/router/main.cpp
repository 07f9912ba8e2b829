// portmuxd process entry (placeholder until the router start-up lands).
#include "platform/log.h"
int main() {
    PM_LOG("Main entered\n");
    return 0;
}
