// Router state: the process-wide variables of the daemon, and pm_strnicmp.
//
// Threads meet only here and through the cancel pipe. Each variable is one word, read and
// written whole; the last writer wins. They are atomics with relaxed order, which is exactly
// that contract without data races.
#pragma once

#include <atomic>
#include <cstddef>
#include <pthread.h>

enum DataPath : int {
    DATA_PATH_DEFAULT = 0,
    DATA_PATH_MODEM = 1, // reserved; nothing stores it
    DATA_PATH_PC_SYNC = 2,
    DATA_PATH_PM_DEVICE_MANAGER = 3,
    DATA_PATH_SMD = 4,
    DATA_PATH_CHAR_MODEM = 5,
    DATA_PATH_NOT_DEFINE = 6,
    DATA_PATH_BLOCKED = 7,
};

// A relaxed atomic word: plain loads and stores, last writer wins.
template <typename T> class RouterWord {
public:
    constexpr RouterWord(T v) noexcept : v_(v) {}
    RouterWord(const RouterWord&) = delete;
    RouterWord& operator=(const RouterWord&) = delete;
    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }
    RouterWord& operator=(T v) noexcept {
        store(v);
        return *this;
    }
    T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_relaxed); }

private:
    std::atomic<T> v_;
};

constexpr size_t USB_RX_BUF_SIZE = 65536;

extern RouterWord<int> usb_fd;              // the open USB port, -1 when closed
extern RouterWord<int> usb_link_state;      // 2 while the port is open, 0 after end of file
extern RouterWord<int> data_path;           // a DataPath value
extern RouterWord<bool> dun_connected;      // a dial-up call is connected
extern RouterWord<int> dun_path;            // DATA_PATH_SMD while a dial-up call is connected
extern RouterWord<bool> modem_suspended;    // packet service suspended during a call
extern RouterWord<int> smd_fd;              // the modem channel socket, -1 when closed
extern RouterWord<void*> ril_client;        // radio client library handle
extern RouterWord<int> pcsync_server_sock;  // listening socket "/data/.pcsync_stream"
extern RouterWord<int> pcsync_client_sock;  // the connected PC-sync peer, -1 when none
extern RouterWord<bool> usb_status_first_pass;

// Case-insensitive comparison of exactly the first n bytes (see the router's conventions):
// 0 when equal, otherwise the difference of the first unequal lower-cased bytes as unsigned.
int pm_strnicmp(const char* a, const char* b, size_t n);
