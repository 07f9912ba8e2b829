// Writing to the PC: the USB port's descriptor and the write that every part of the daemon uses
// to send bytes to the PC (the USB monitor's refusals, the PC-sync relay, the modem read thread,
// the device manager's replies). This is all that the other parts see of the port; opening,
// closing and reading it are the router's own (router/usb_port.h).
#pragma once

#include "router/word.h"

#include <mutex>

extern RouterWord<int> usb_fd; // the open USB port, -1 when closed

// The port's descriptor lock (see router/state.h): held around the close of the port, together
// with the store of -1, and around each use of it. A leaf: no other lock is taken under it.
extern std::mutex usb_fd_lock;

// Writes `len` bytes to the PC; the way every part of the daemon writes to the PC. Returns the
// number of bytes written (the bytes not written are dropped and reported through perror).
// Only the port that is open right now is written: a descriptor that is not the current
// `usb_fd` (closed, or its number given to another file) gets nothing and the call returns 0.
int pm_usb_write(int fd, const char* data, int len);

// The write loop under pm_usb_write: retries EINTR and EAGAIN, returns the count written or -1.
// A write that transfers nothing for a non-zero length ends the loop (errno EIO) with the count
// written so far, so the loop never spins on it.
int pm_write_all(int fd, const char* data, int len);

// pm_write_all to the current port under the port's lock: -1 (errno EBADF) while the port is
// closed. For writers that hold no descriptor of their own (the modem read thread).
int pm_usb_write_port(const char* data, int len);
