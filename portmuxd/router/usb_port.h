// The USB serial port towards the PC: opening and closing it, the mass-storage monitor that
// follows the USB select switch, and the USB monitor thread that reads the PC's chunks and
// routes them. The write that every part of the daemon uses is in router/usb_write.h.
#pragma once

#include "router/state.h"

#include <pthread.h>

constexpr int USB_READ_MAX = 65535;
constexpr int USB_CMD_BUF_SIZE = 300;
constexpr unsigned char USB_CANCEL_BYTE = 0xFF;

// Opens "/dev/ttyGS0" (retrying every second without limit) and puts it into raw mode.
// Returns the descriptor, or -1 when configuring fails.
int pm_usb_open();

// Closes the port descriptor `fd` (and sets `usb_fd` to -1 when it is the current port), under
// the port's lock. A descriptor that is no longer the current port was closed already and is
// left alone. Returns 1, or 0 when close fails.
int pm_usb_close(int fd);

// Starts a USB monitor thread on the descriptor in `*fd`; the handle goes to `*handle`.
// Returns the pthread_create result.
int pm_usb_launch_monitor(ThreadSlot* handle, RouterWord<int>* fd);

// Writes the cancel byte when a monitor is recorded and the port is open. Always returns 0.
int pm_usb_cancel_monitor_thread();

// Thread bodies. The monitor's argument is the address of a RouterWord<int> holding the port.
void* pm_usb_monitor_thread(void* arg);
void* pm_mass_storage_monitor(void* arg);

// Joins the USB monitor the mass-storage monitor started last, if any (it must have been asked
// to end). For an orderly end with the mass-storage monitor stopped; tests use it.
void pm_usb_join_last_monitor();
// From now on the mass-storage monitor opens no port (for the daemon's end).
void pm_usb_stop_opening();

// Joins that monitor only when it has ended already; from any thread. 1 when none is left.
int pm_usb_join_ended_monitor();

// Creates the cancel pipe unless it exists (both ends non-blocking). Returns 1 when it exists.
int pm_cancel_pipe_ensure();

// Discards cancel bytes that no monitor consumed. Only while no USB monitor thread runs.
void pm_cancel_pipe_drain();
