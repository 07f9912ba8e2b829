// Router state definitions and pm_strnicmp.
#include "router/state.h"

#include <cctype>

RouterWord<int> usb_fd{-1};
RouterWord<int> usb_link_state{0};
RouterWord<int> data_path{DATA_PATH_DEFAULT};
RouterWord<bool> dun_connected{false};
RouterWord<int> dun_path{DATA_PATH_DEFAULT};
RouterWord<bool> modem_suspended{false};
RouterWord<int> smd_fd{-1};
RouterWord<void*> ril_client{nullptr};
RouterWord<int> pcsync_server_sock{-1};
RouterWord<int> pcsync_client_sock{-1};
RouterWord<bool> usb_status_first_pass{true};

int pm_strnicmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
    }
    return 0;
}
