// The USB serial port towards the PC.
#pragma once

// Writes `len` bytes to the PC; the way every part of the daemon writes to the PC. Returns the
// number of bytes written (the bytes not written are dropped and reported through perror).
int pm_usb_write(int fd, const char* data, int len);
