// Writing to the PC over the USB port.
#include "router/usb_write.h"

#include "platform/log.h"
#include "router/write_hook.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

RouterWord<int> usb_fd{-1};
std::mutex usb_fd_lock;

namespace {

ssize_t default_write(int fd, const void* data, size_t len) {
    return ::write(fd, data, len);
}
std::atomic<PmWriteFn> g_write{default_write};

} // namespace

void pm_set_write_fn_for_test(PmWriteFn fn) {
    g_write.store(fn ? fn : default_write);
}

int pm_write_all(int fd, const char* data, int len) {
    int total = 0;
    while (len > 0) {
        ssize_t w = g_write.load(std::memory_order_relaxed)(fd, data, static_cast<size_t>(len));
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (w == 0) {
            // The port is not expected to take nothing; give up rather than spin.
            errno = EIO;
            return total;
        }
        data += w;
        len -= static_cast<int>(w);
        total += static_cast<int>(w);
    }
    return total;
}

int pm_usb_write(int fd, const char* data, int len) {
    PM_LOG("write [%d] bytes of data to USB fd[%d]\n", len, fd);
    std::lock_guard<std::mutex> lock(usb_fd_lock);
    if (fd < 0 || fd != usb_fd) {
        errno = EBADF;
        std::perror("write() failed ");
        return 0;
    }
    int done = 0;
    while (done < len) {
        int remaining = len - done;
        int r = pm_write_all(fd, data + done, remaining);
        if (r == -1) {
            std::perror("write() failed ");
            break;
        }
        done += r;
        if (r < remaining) {
            std::perror("write() failed "); // the port took nothing (EIO)
            break;
        }
    }
    return done;
}

int pm_usb_write_port(const char* data, int len) {
    std::lock_guard<std::mutex> lock(usb_fd_lock);
    int fd = usb_fd;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return pm_write_all(fd, data, len);
}
