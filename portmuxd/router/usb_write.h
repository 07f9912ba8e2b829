// Writing to the PC: the USB port's descriptor and the write that every part of the daemon uses
// to send bytes to the PC (the USB monitor's refusals, the PC-sync relay, the modem read thread,
// the device manager's replies). This is all that the other parts see of the port; opening,
// closing and reading it are the router's own (router/usb_port.h).
#pragma once

#include "router/word.h"

#include <mutex>

extern RouterWord<int> usb_fd; // the open USB port, -1 when closed

// The port's descriptor lock (see router/state.h): held around the close of the port, together
// with the store of -1, and while a use of the port is taken or dropped; never across a read,
// a write or a wait. A leaf: no other lock is taken under it.
//
// The port itself is non-blocking. A thread that reads or writes it holds a use (below): its
// waits for the PC are polls outside the lock, which a close ends through the use's wake pipe,
// and the descriptor is closed only when its last use has been dropped. So a PC that does not
// read stalls only the writers towards the PC, never the reader, and a close never waits.
extern std::mutex usb_fd_lock;

// Writes `len` bytes to the PC; the way every part of the daemon writes to the PC. Returns the
// number of bytes written (the bytes not written are dropped and reported through perror).
// Only the port that is open right now is written: a descriptor that is not the current
// `usb_fd` (closed, or its number given to another file) gets nothing and the call returns 0.
// Writers take turns, so that two replies never interleave; a writer waits for the PC to
// take its bytes, and a close of the port ends that wait (the rest is dropped).
int pm_usb_write(int fd, const char* data, int len);

// The write loop under pm_usb_write: retries EINTR, waits in poll for a descriptor that is not
// ready (EAGAIN), returns the count written or -1. A write that transfers nothing for a
// non-zero length ends the loop (errno EIO) with the count written so far, so the loop never
// spins on it.
int pm_write_all(int fd, const char* data, int len);

// pm_write_all to the current port under the port's lock: -1 (errno EBADF) while the port is
// closed. For writers that hold no descriptor of their own (the modem read thread).
int pm_usb_write_port(const char* data, int len);

// A use of the port (see usb_fd_lock): while it is held the descriptor stays open, and
// `wake_rd` becomes readable once the port has been closed.
struct PmPortUse {
    void* record = nullptr;
    int wake_rd = -1;
};

// Takes a use of `fd`; 0 when `fd` is not the current port.
int pm_usb_use(int fd, PmPortUse* use);
// Drops it (the last use of a closed port closes the descriptor).
void pm_usb_unuse(PmPortUse* use);

// Closes the current port `fd`: stores -1 and closes the descriptor, or, while uses are held,
// wakes them and leaves the close to the last. Returns 1, 0 when close failed, -1 when `fd` is
// not the current port.
int pm_usb_close_port(int fd);
