// The modem-control device "/dev/dun": the DCD, DSR and RI lines shown to the PC.
//
// On the phone a pin-status control request (code 0x40045301, the bitmap passed as the
// argument value) goes to the driver. The host stand-in appends one line with the bitmap in
// decimal to $PORTMUXD_ROOT/dev/dun; when that file does not exist the open fails, as on a phone
// without the device.
#pragma once

#include <sys/ioctl.h>

constexpr unsigned long PM_DUN_PIN_STATUS_REQUEST = 0x40045301UL;
// The driver's request: write, one int, type 'S', number 1, the same on 32- and 64-bit ARM.
static_assert(PM_DUN_PIN_STATUS_REQUEST == _IOW('S', 1, int));

// Opens "/dev/dun" read-write: a descriptor, or -1 with errno set.
int pm_dun_open();
// Issues `request` with `value` as the argument itself: 0, or -1 with errno set.
int pm_dun_control(int fd, unsigned long request, int value);
int pm_dun_close(int fd);
