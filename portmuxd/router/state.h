// Router state: the process-wide variables of the daemon.
//
// Threads meet only here and through the cancel pipe. Each variable is one word, read and
// written whole; the last writer wins. They are atomics with relaxed order (RouterWord,
// router/word.h), which is exactly that contract without data races.
//
// Two of them live with the faces that the device manager uses too: `usb_fd` with the write to
// the PC (router/usb_write.h) and `ril_client` with the OEM requests (router/oem.h). This
// header includes both, so that it still shows the whole state.
//
// Three descriptors are closed on one thread while others use them: the USB port, the PC-sync
// connection and the modem channel. Each has one small lock, held around its close (together
// with the store of -1) and around each use, so that no write reaches a closed descriptor or
// one whose number the system has given to a new file.
#pragma once

#include "router/oem.h"
#include "router/usb_write.h"
#include "router/word.h"

#include <cstddef>
#include <mutex>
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

constexpr size_t USB_RX_BUF_SIZE = 65536;

// A thread handle slot; 0 is "none".
using ThreadSlot = RouterWord<pthread_t>;

extern RouterWord<int> usb_link_state;     // 2 while the port is open, 0 after end of file
extern RouterWord<int> data_path;          // a DataPath value
extern RouterWord<bool> dun_connected;     // a dial-up call is connected
extern RouterWord<int> dun_path;           // DATA_PATH_SMD while a dial-up call is connected
extern RouterWord<bool> modem_suspended;   // packet service suspended during a call
extern RouterWord<int> smd_fd;             // the modem channel socket, -1 when closed
extern RouterWord<int> pcsync_server_sock; // listening socket "/data/.pcsync_stream"
extern RouterWord<int> pcsync_client_sock; // the connected PC-sync peer, -1 when none
extern RouterWord<bool> usb_status_first_pass;

extern ThreadSlot usb_monitor_thread;  // the one USB monitor thread
extern ThreadSlot mass_storage_thread; // the USB select-switch monitor
extern ThreadSlot modem_thread;        // the modem read thread
extern ThreadSlot pcsync_thread;       // the PC-sync monitor

// [0] read end, [1] write end; -1 while missing. One byte written stops the USB monitor.
extern RouterWord<int> cancel_pipe[2];

// The last chunk read from the PC, always followed by a zero byte. Written and read only on
// the USB monitor thread.
extern char usb_rx_buf[USB_RX_BUF_SIZE];

// Descriptor locks (see the banner; usb_fd_lock is with usb_fd). Each is a leaf: no other lock
// is taken while one is held.
extern std::mutex pcsync_client_lock;
extern std::mutex smd_fd_lock;

// Held around the call events' changes of the call's state (data_path with dun_path and
// dun_connected; at the end also modem_suspended) and around the USB monitor's store of the path
// after a chunk, which is chosen from dun_path. So that store is never made from a call state
// that has changed meanwhile. A leaf, held only for those few stores.
extern std::mutex call_state_lock;

// The USB monitor's store of the path after it has handled a chunk on `handled`: back to the
// default, or for call data the call's path (dun_path). Made only while data_path still holds
// `handled`, and under call_state_lock, so that a call's start or end (or a PC-sync reset) that
// came while the chunk was handled is never undone by it. Returns 1 when it stored the path.
int pm_data_path_after_chunk(int handled);

// Test support: puts every router word back to its value at process start. Only for tests,
// with no router thread running.
void pm_router_state_reset_for_test();
