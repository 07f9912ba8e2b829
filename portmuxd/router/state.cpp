// Router state definitions (usb_fd is in usb_write.cpp, ril_client in oem.cpp).
#include "router/state.h"

#include <cstring>

// Defines the words and locks through which the router's threads meet, starting with no open
// descriptor, no call and no thread. The one rule kept here is how the path changes after a chunk.
RouterWord<int> usb_link_state{0};
RouterWord<int> data_path{DATA_PATH_DEFAULT};
RouterWord<bool> dun_connected{false};
RouterWord<int> dun_path{DATA_PATH_DEFAULT};
RouterWord<bool> modem_suspended{false};
RouterWord<int> smd_fd{-1};
RouterWord<int> pcsync_server_sock{-1};
RouterWord<int> pcsync_client_sock{-1};
RouterWord<bool> usb_status_first_pass{true};

ThreadSlot usb_monitor_thread{0};
ThreadSlot mass_storage_thread{0};
ThreadSlot modem_thread{0};
ThreadSlot pcsync_thread{0};

RouterWord<int> cancel_pipe[2] = {{-1}, {-1}};

char usb_rx_buf[USB_RX_BUF_SIZE];

std::mutex pcsync_client_lock;
std::mutex smd_fd_lock;
std::mutex call_state_lock;

int pm_data_path_after_chunk(int handled) {
    std::lock_guard<std::mutex> lock(call_state_lock);
    // Call data stays on its path only while the call lasts: handled 4 with dun_path 4 gives 4,
    // but with dun_path 0 gives 0.
    int next =
        handled == DATA_PATH_SMD && dun_path == DATA_PATH_SMD ? DATA_PATH_SMD : DATA_PATH_DEFAULT;
    int expected = handled;
    // If handled is 3 and a call has meanwhile stored 4, the exchange fails and 4 stays.
    return data_path.compare_exchange(expected, next) ? 1 : 0;
}

// Only overwrites the slots: descriptors are not closed and threads not joined, so the test must
// do that first.
void pm_router_state_reset_for_test() {
    usb_fd = -1;
    usb_link_state = 0;
    data_path = DATA_PATH_DEFAULT;
    dun_connected = false;
    dun_path = DATA_PATH_DEFAULT;
    modem_suspended = false;
    smd_fd = -1;
    ril_client = nullptr;
    pcsync_server_sock = -1;
    pcsync_client_sock = -1;
    usb_status_first_pass = true;
    usb_monitor_thread = 0;
    mass_storage_thread = 0;
    modem_thread = 0;
    pcsync_thread = 0;
    cancel_pipe[0] = -1;
    cancel_pipe[1] = -1;
    std::memset(usb_rx_buf, 0, sizeof usb_rx_buf);
}
