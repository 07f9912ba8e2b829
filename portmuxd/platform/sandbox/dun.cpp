// Host stand-in for the modem-control device: records pin-status requests inside the sandbox.
// Portable POSIX code only.
#include "platform/dun.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// The caller opens a descriptor, hands it to the control call for each pin status and closes it.
// The file must exist beforehand, since no O_CREAT is given, and O_APPEND puts each status on a
// line after the earlier ones.
int pm_dun_open() {
    std::string file = pm_path("/dev/dun");
    return ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
}

int pm_dun_control(int fd, unsigned long request, int value) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // ENOTTY is the usual errno for an ioctl request a device does not know.
    if (request != PM_DUN_PIN_STATUS_REQUEST) {
        errno = ENOTTY;
        return -1;
    }
    char line[16];
    int n = std::snprintf(line, sizeof line, "%d\n", value);
    ssize_t w;
    do {
        w = ::write(fd, line, static_cast<size_t>(n));
    } while (w < 0 && errno == EINTR);
    // A short write leaves errno unset, so EIO stands in for it.
    if (w != n) {
        if (w >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

int pm_dun_close(int fd) {
    return ::close(fd);
}
