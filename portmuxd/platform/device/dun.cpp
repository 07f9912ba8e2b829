// Device form of the modem-control device: the /dev/dun driver and its pin-status request.
#include "platform/dun.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int pm_dun_open() {
    return ::open("/dev/dun", O_RDWR | O_CLOEXEC);
}

int pm_dun_control(int fd, unsigned long request, int value) {
    // The bitmap is the argument value itself, not a pointer to it.
    return ::ioctl(fd, request, value);
}

int pm_dun_close(int fd) {
    return ::close(fd);
}
