// Text helpers shared by the router and the device manager.
#include "common/text.h"

#include <cctype>

int pm_strnicmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
    }
    return 0;
}
