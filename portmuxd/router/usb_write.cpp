// Writing to the PC over the USB port, and the uses of the port that keep it open.
#include "router/usb_write.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "router/write_hook.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <unistd.h>

RouterWord<int> usb_fd{-1};
std::mutex usb_fd_lock;

namespace {

ssize_t default_write(int fd, const void* data, size_t len) {
    return ::write(fd, data, len);
}
std::atomic<PmWriteFn> g_write{default_write};

// The uses of one port descriptor. A thread that waits on the port (the monitor's poll, a
// writer waiting for the PC to take data) holds a use; the port's lock is held only to take
// and drop a use, never across a wait. A close while uses are held stores -1, wakes every
// waiter through `wake` and leaves the close itself to the last use, so the descriptor's
// number cannot be given to another file while anyone still works on it.
struct PortUses {
    int fd = -1;
    int users = 0;
    bool closing = false;
    bool writing = false; // one writer at a time, so that no two replies interleave
    int wake[2] = {-1, -1};
};

// All under usb_fd_lock: the record of the current port (null until someone uses it) and those
// of closed ports whose last use has not ended yet. The list and the condition variable below are
// never destroyed: at the process's end other threads may still use the port while the static
// destructors run.
PortUses* g_current = nullptr;
std::list<PortUses*>& g_closing = *new std::list<PortUses*>;
std::condition_variable& turn_changed() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

void destroy(PortUses* u) {
    for (int& w : u->wake)
        if (w >= 0)
            ::close(w);
    delete u;
}

// Under usb_fd_lock: a new use of `fd`, or null when `fd` is not the current port (or no pipe
// could be made to wake it).
PortUses* take_use_locked(int fd) {
    if (fd < 0 || fd != usb_fd)
        return nullptr;
    if (g_current && g_current->fd != fd) {
        // The port was replaced without a close through here; its record is stale.
        if (g_current->users == 0) {
            destroy(g_current);
        } else {
            g_current->closing = true; // its users leave; the descriptor is not ours to close
            g_current->fd = -1;
            g_closing.push_back(g_current);
        }
        g_current = nullptr;
    }
    if (!g_current) {
        auto* u = new PortUses;
        if (::pipe2(u->wake, O_CLOEXEC | O_NONBLOCK) < 0) {
            delete u;
            return nullptr;
        }
        u->fd = fd;
        g_current = u;
    }
    ++g_current->users;
    return g_current;
}

void drop_use_locked(PortUses* u) {
    if (--u->users > 0 || !u->closing)
        return;
    g_closing.remove(u);
    if (u->fd >= 0)
        ::close(u->fd);
    destroy(u);
}

// Waits until `fd` is ready for `events` or the port is closed (the wake pipe). Returns 1 when
// ready, 0 when the port went away, -1 when poll failed. Nothing of this thread's log is held
// back while it waits.
int wait_port(int fd, int wake_rd, short events) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wake_rd, POLLIN, 0}};
        int r = pm_poll(p, wake_rd >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (wake_rd >= 0 && p[1].revents)
            return 0;
        if (p[0].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (p[0].revents)
            return 1;
    }
}

// The write loop; a port that is not ready waits in poll (woken by a close when `wake_rd` is a
// port's wake pipe).
int write_loop(int fd, int wake_rd, const char* data, int len) {
    int total = 0;
    while (len > 0) {
        ssize_t w = g_write.load(std::memory_order_relaxed)(fd, data, static_cast<size_t>(len));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                PM_LOG("USB port full: waiting for the PC to read\n");
                int r = wait_port(fd, wake_rd, POLLOUT);
                if (r == 0) {
                    errno = EBADF; // the port was closed while the PC took nothing
                    return -1;
                }
                if (r < 0)
                    return -1;
                continue;
            }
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

// A writer's turn on the current port `fd`: a use, and the one writer's place. Null (errno
// EBADF) when `fd` is not the port or it was closed while this writer waited for its turn.
PortUses* take_turn(int fd) {
    std::unique_lock<std::mutex> lock(usb_fd_lock);
    PortUses* u = take_use_locked(fd);
    if (!u) {
        errno = EBADF;
        return nullptr;
    }
    turn_changed().wait(lock, [u] { return !u->writing || u->closing; });
    if (u->closing) {
        drop_use_locked(u);
        errno = EBADF;
        return nullptr;
    }
    u->writing = true;
    return u;
}

void end_turn(PortUses* u) {
    std::lock_guard<std::mutex> lock(usb_fd_lock);
    u->writing = false;
    drop_use_locked(u);
    turn_changed().notify_all();
}

} // namespace

void pm_set_write_fn_for_test(PmWriteFn fn) {
    g_write.store(fn ? fn : default_write);
}

int pm_write_all(int fd, const char* data, int len) {
    return write_loop(fd, -1, data, len);
}

int pm_usb_write(int fd, const char* data, int len) {
    PM_LOG("write [%d] bytes of data to USB fd[%d]\n", len, fd);
    PortUses* u = take_turn(fd);
    if (!u) {
        std::perror("write() failed ");
        return 0;
    }
    int done = write_loop(fd, u->wake[0], data, len);
    int err = errno;
    end_turn(u);
    if (done < 0) {
        errno = err;
        std::perror("write() failed ");
        return 0;
    }
    if (done < len) {
        errno = err;
        std::perror("write() failed "); // the port took nothing (EIO) or went away
    }
    return done;
}

int pm_usb_write_port(const char* data, int len) {
    PortUses* u = take_turn(usb_fd);
    if (!u)
        return -1;
    int done = write_loop(u->fd, u->wake[0], data, len);
    int err = errno;
    end_turn(u);
    errno = err;
    return done;
}

int pm_usb_use(int fd, PmPortUse* use) {
    std::lock_guard<std::mutex> lock(usb_fd_lock);
    PortUses* u = take_use_locked(fd);
    if (!u)
        return 0;
    use->record = u;
    use->wake_rd = u->wake[0];
    return 1;
}

void pm_usb_unuse(PmPortUse* use) {
    if (!use->record)
        return;
    std::lock_guard<std::mutex> lock(usb_fd_lock);
    drop_use_locked(static_cast<PortUses*>(use->record));
    use->record = nullptr;
    use->wake_rd = -1;
}

int pm_usb_close_port(int fd) {
    std::lock_guard<std::mutex> lock(usb_fd_lock);
    if (fd != usb_fd)
        return -1;
    usb_fd = -1;
    if (g_current && g_current->fd == fd) {
        PortUses* u = g_current;
        g_current = nullptr;
        if (u->users > 0) {
            u->closing = true;
            char byte = 1;
            ssize_t ignored = ::write(u->wake[1], &byte, 1);
            (void)ignored;
            g_closing.push_back(u);
            turn_changed().notify_all();
            return 1;
        }
        destroy(u);
    }
    return ::close(fd) < 0 ? 0 : 1;
}
