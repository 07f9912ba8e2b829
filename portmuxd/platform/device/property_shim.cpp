// A device build made on a PC links this in place of the property service: Debian's host
// libcutils has no property_get, and a PC has no property service to ask. It is never called
// (no test runs the device daemon); if it were, it says so and ends the process.
#include "platform/properties.h"

#include <cstdlib>
#include <unistd.h>

extern "C" int property_get(const char*, char*, const char*) {
    static const char msg[] =
        "portmuxd (device build on a PC): property_get has no property service here\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    std::abort();
}
