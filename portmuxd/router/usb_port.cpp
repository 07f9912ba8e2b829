// USB serial port and command-line monitor.
#include "router/usb_port.h"

#include "devmgr/devmgr.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "router/last_thread.h"
#include "router/path.h"
#include "router/pcsync.h"
#include "router/smd.h"
#include "router/usb_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Set (under usb_fd_lock) when the daemon ends: the mass-storage monitor opens no port after.
bool g_stop_opening = false;

// The monitor the mass-storage monitor started last: joined before the next one starts, so that
// two monitors never read the port and no stale cancel byte survives into a new monitor.
PmLastThread g_last_monitor;

void monitor_cleanup(void*) {
    PM_LOG("Inside cancellation cleanup handler\n");
}

// How a stage of the monitor loop ends.
enum class MonitorStep {
    Go,         // on to the next stage with this chunk (after routing: on to the next chunk)
    WaitAgain,  // back to the wait: nothing to read yet, or a call was interrupted
    Cancelled,  // the cancel byte came: the thread ends
    ThreadExit, // the read failed: the thread ends and its clean-up handler runs
    Return,     // the port is gone: the thread ends
};

} // namespace

int pm_usb_open() {
    PM_LOG("+\n");
    std::string port = pm_path("/dev/ttyGS0");
    int fd;
    // Non-blocking: every wait on the port is a poll outside its lock (router/usb_write.h).
    // Never the daemon's controlling terminal, so a hang-up of the port sends it no SIGHUP.
    while ((fd = ::open(port.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0) {
        PM_LOG("Opening of the USB File failed fd is %d & errno is %d\n", fd, errno);
        pm_sleep_s(1);
    }
    PM_LOG("USB Interface is open with 0x%x\n", fd);
    termios tio;
    if (::tcgetattr(fd, &tio) < 0) {
        PM_LOG("getattr error\n");
        ::close(fd);
        return -1;
    }
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    tio.c_cflag |= CS8;
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    if (::tcsetattr(fd, TCSANOW, &tio) < 0) {
        PM_LOG("tcsetattr error\n");
        ::close(fd);
        return -1;
    }
    PM_LOG("USB interface is now configured for usb_fd = 0x%x\n", fd);
    PM_LOG("-\n");
    return fd;
}

int pm_usb_close(int fd) {
    PM_LOG("+\n");
    if (fd != -1) {
        int r = pm_usb_close_port(fd);
        if (r < 0) {
            PM_LOG("USB fd %d is no longer the port; already closed\n", fd);
        } else if (r == 0) {
            std::perror("Close error: ");
            return 0;
        }
    }
    PM_LOG("-\n");
    return 1;
}

namespace {
// Held while a monitor is created and its handle stored; the new monitor takes it once before
// it starts, so that its own "none" on a quick end is never overwritten by the handle.
std::mutex g_launch_lock;

// Starts a monitor; with `last`, as the next of those the mass-storage monitor starts. The
// previous one of those must have been joined already: a monitor takes the launch lock when it
// starts, so it cannot be joined under that lock.
int launch_monitor(ThreadSlot* handle, RouterWord<int>* fd, PmLastThread* last) {
    PM_LOG("+\n");
    std::lock_guard<std::mutex> lock(g_launch_lock);
    pthread_t tid;
    int r = last ? last->start(&tid, pm_usb_monitor_thread, fd)
                 : ::pthread_create(&tid, nullptr, pm_usb_monitor_thread, fd);
    if (r == 0)
        handle->store(tid);
    return r;
}
} // namespace

int pm_usb_launch_monitor(ThreadSlot* handle, RouterWord<int>* fd) {
    return launch_monitor(handle, fd, nullptr);
}

void pm_usb_join_last_monitor() {
    g_last_monitor.join();
}

void pm_usb_stop_opening() {
    std::lock_guard<std::mutex> lock(usb_fd_lock);
    g_stop_opening = true;
}

int pm_usb_join_ended_monitor() {
    return g_last_monitor.join_if_ended() ? 1 : 0;
}

int pm_cancel_pipe_ensure() {
    if (cancel_pipe[0] >= 0 && cancel_pipe[1] >= 0)
        return 1;
    int p[2];
    if (::pipe(p) < 0)
        return 0;
    for (int fd : p) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    cancel_pipe[0] = p[0];
    cancel_pipe[1] = p[1];
    return 1;
}

void pm_cancel_pipe_drain() {
    int rd = cancel_pipe[0];
    if (rd < 0)
        return;
    char junk[64];
    while (::read(rd, junk, sizeof junk) > 0) {
    }
}

int pm_usb_cancel_monitor_thread() {
    PM_LOG("+\n");
    if (usb_monitor_thread == 0) {
        PM_LOG("[pm_usb_cancel_monitor_thread]thread id was 0 *********** ");
        return 0;
    }
    PM_LOG("cancelling the thread ");
    if (usb_fd == -1) {
        PM_LOG("[pm_usb_cancel_monitor_thread] usb_fd id was -1 *********** ");
    } else {
        unsigned char byte = USB_CANCEL_BYTE;
        ssize_t w = ::write(cancel_pipe[1], &byte, 1);
        PM_LOG("written in pipe %d bytes  \n", static_cast<int>(w));
    }
    PM_LOG("-\n");
    return 0;
}

namespace {

void refusal_reply(int n) {
    std::string reply(usb_rx_buf, static_cast<size_t>(n));
    reply.append("\r\nERROR\r\n", 9);
    pm_usb_write(usb_fd, reply.data(), static_cast<int>(reply.size()));
}

// Waits until the port has a chunk (Go), the cancel byte came (Cancelled), or the wait failed
// (WaitAgain after EINTR, Return otherwise, also when the port was closed meanwhile). The wait
// holds a use of the port, not its lock: a close wakes it.
MonitorStep wait_for_chunk(int fd) {
    int pipe_rd = cancel_pipe[0];
    PM_LOG("Before the usb select \n");
    PmPortUse use;
    if (!pm_usb_use(fd, &use)) {
        PM_LOG("USB port was closed under the monitor thread; leaving\n");
        return MonitorStep::Return;
    }
    pollfd p[3] = {{fd, POLLIN, 0}, {use.wake_rd, POLLIN, 0}, {pipe_rd, POLLIN, 0}};
    int s = pm_poll(p, pipe_rd >= 0 ? 3 : 2, -1); // the lines held go out if it waits
    int err = errno;
    pm_usb_unuse(&use);
    if (s != 0)
        PM_LOG("After the usb select \n");
    if (s == -1) {
        PmLogDirect direct;
        errno = err;
        std::perror("select error: ");
        if (pcsync_client_sock != -1)
            pm_pcsync_notify_stop();
        if (err == EINTR)
            return MonitorStep::WaitAgain;
        return MonitorStep::Return;
    }
    if (pipe_rd >= 0 && (p[2].revents & POLLIN)) {
        PM_LOG(" read from pipe so we will exit exit the thread after select \n");
        unsigned char byte;
        ssize_t ignored = ::read(pipe_rd, &byte, 1);
        (void)ignored;
        PM_LOG("pthread_cleanup_pop \n");
        PM_LOG("-\n");
        return MonitorStep::Cancelled;
    }
    if (p[1].revents) {
        PM_LOG("USB port was closed under the monitor thread; leaving\n");
        return MonitorStep::Return;
    }
    if (!p[0].revents)
        return MonitorStep::WaitAgain;
    return MonitorStep::Go;
}

// Reads the chunk into usb_rx_buf (after a suspended call has resumed) and its length into
// `*n`: Go with a chunk; WaitAgain after EINTR; Return when the port is gone or at its end of
// file; ThreadExit when the read failed. `*rx_dirty` is the count of bytes of usb_rx_buf that
// may be non-zero.
MonitorStep read_chunk(int fd, size_t* rx_dirty, int* n) {
    std::memset(usb_rx_buf, 0, *rx_dirty);
    *rx_dirty = 0;
    PM_LOG("Before checking the modem suspend state \n");
    while (data_path == DATA_PATH_SMD && modem_suspended) {
        PM_LOG("Path is %d && suspend is %d", static_cast<int>(data_path), 1);
        if (usb_fd != fd)
            break; // the port went away while the call was suspended
        PmLogBatch::flush();
        pm_sleep_us(200);
    }
    PM_LOG("PDP is resumed now");
    PM_LOG("After checking the modem suspend state \n");

    {
        PmPortUse use;
        if (!pm_usb_use(fd, &use)) {
            PM_LOG("USB port was closed under the monitor thread; leaving\n");
            return MonitorStep::Return;
        }
        *n = static_cast<int>(::read(fd, usb_rx_buf, USB_READ_MAX));
        int err = errno;
        pm_usb_unuse(&use);
        errno = err;
    }
    if (*n < 0 && errno == EAGAIN)
        return MonitorStep::WaitAgain; // nothing to read after all: wait again
    if (*n > 0) {
        *rx_dirty = static_cast<size_t>(*n);
        return MonitorStep::Go;
    }
    PmLogDirect direct;
    if (*n == 0) {
        PM_LOG("read length is zero\n");
        pm_usb_close(fd);
        usb_link_state = 0;
        usb_monitor_thread = 0;
        pm_pcsync_path_reset();
        return MonitorStep::Return;
    }
    int err = errno;
    PM_LOG("read length is less then zero\n");
    if (err == EINTR)
        return MonitorStep::WaitAgain;
    errno = err;
    std::perror("read fail");
    if (pcsync_client_sock != -1)
        pm_pcsync_notify_stop();
    pm_usb_close(fd);
    usb_monitor_thread = 0;
    return MonitorStep::ThreadExit;
}

// With no path in force, the chunk of `n` bytes chooses one. False when the port went away
// while the dial gate waited: the chunk's sender is gone.
bool choose_path(int fd, int n) {
    if (data_path != DATA_PATH_DEFAULT)
        return true;
    if (n == 1 ||
        (n == 2 && (usb_rx_buf[1] == '\r' || (usb_rx_buf[0] == '\r' && usb_rx_buf[1] == '\n')))) {
        data_path = DATA_PATH_CHAR_MODEM;
        return true;
    }
    PM_LOG("Got command as string\n");
    // Byte values (0 to 255) whatever the signedness of char.
    PM_LOG("last char is %d\n", static_cast<unsigned char>(usb_rx_buf[n - 1]));
    PM_LOG("last second char is %d\n", static_cast<unsigned char>(usb_rx_buf[n - 2]));
    PmLogDirect direct;
    data_path = pm_get_data_path();
    if (usb_fd != fd) {
        PM_LOG("USB port was closed under the monitor thread; leaving\n");
        return false;
    }
    return true;
}

// Hands the chunk of `n` bytes in usb_rx_buf to the path in force (choosing one first when
// none is): Go, or Return when the port went away meanwhile.
MonitorStep route_chunk(int fd, int n, char* cmd_buf) {
    if (!choose_path(fd, n))
        return MonitorStep::Return;
    int path = data_path;
    PmLogDirect direct(path != DATA_PATH_SMD && path != DATA_PATH_CHAR_MODEM &&
                       path != DATA_PATH_NOT_DEFINE);
    switch (path) {
    case DATA_PATH_PC_SYNC:
        if (pm_pcsync_send_chunk(usb_rx_buf, n) < 0)
            refusal_reply(n); // no peer took it: the PC is not left waiting for an answer
        break;
    case DATA_PATH_PM_DEVICE_MANAGER:
        PM_LOG("Path set is DATA_PATH_PM_DEVICE_MANAGER\n");
        if (static_cast<unsigned char>(usb_rx_buf[n - 1]) == 0x03) {
            PM_LOG("End\tof Text\treceived. Resetting\tcommand\tbuffer\n");
        } else if (n > USB_CMD_BUF_SIZE - 2) {
            PM_LOG("Strange\tAT sequence!!! Resetting command buffer\n");
        } else {
            std::memcpy(cmd_buf, usb_rx_buf, static_cast<size_t>(n));
            PM_LOG("Message:%s\n", cmd_buf);
            pm_process_devmgr_command(cmd_buf, n);
        }
        std::memset(cmd_buf, 0, USB_CMD_BUF_SIZE);
        pm_data_path_after_chunk(path);
        break;
    case DATA_PATH_SMD:
        PM_LOG("Path set is DATA_PATH_SMD\n");
        PM_LOG("Send [%d] bytes to SMD. message:%s\n", n, usb_rx_buf);
        pm_smd_send(usb_rx_buf, n);
        pm_data_path_after_chunk(path);
        break;
    case DATA_PATH_CHAR_MODEM:
        PM_LOG("Path set is DATA_PATH_CHAR_MODEM\n");
        PM_LOG("Send [%d] bytes to SMD. message:%s\n", n, usb_rx_buf);
        pm_smd_send(usb_rx_buf, n);
        pm_data_path_after_chunk(path);
        break;
    case DATA_PATH_NOT_DEFINE:
        PM_LOG("Path set is DATA_PATH_NOT_DEFINE\n");
        pm_data_path_after_chunk(path);
        break;
    case DATA_PATH_BLOCKED:
        PM_LOG("[ActiveSync] DUN is blocked with DATA_PATH_BLOCKED");
        refusal_reply(n);
        pm_data_path_after_chunk(path);
        break;
    default:
        refusal_reply(n);
        break;
    }
    return MonitorStep::Go;
}

// The monitor's loop: wait, read, route, for every chunk, until a stage ends the thread.
// Returns how it ends (Cancelled, ThreadExit or Return).
MonitorStep monitor_loop(int fd, char* cmd_buf) {
    PM_LOG("USB monitor thread launched, usb_fd= 0x%x\n", fd);
    PM_LOG("Before the while loop \n");
    // Bytes of usb_rx_buf that may be non-zero: all of it when the monitor starts, then what the
    // last read filled in. Clearing just those leaves the buffer all zero before each read, as a
    // clear of the whole buffer would, without touching 64 KiB for every small chunk.
    size_t rx_dirty = static_cast<size_t>(USB_READ_MAX);
    // A chunk of call data costs a dozen log lines; they are held in the thread's batch while
    // the PC keeps the port busy and go out together when the thread is about to wait: the
    // select finds nothing to read yet, or the suspend wait begins (or the batch is full). Every
    // call out of the loop that may wait or print (the dial gate, the dispatcher, the PC-sync
    // peer, closing the port, perror) logs directly, so nothing is held back while the thread
    // waits and the lines keep their order with perror's on a shared stderr. Only a datagram
    // send that waits for the modem to take data delays the lines held.
    PmLogBatch batch;
    for (;;) {
        int n = 0;
        MonitorStep step = wait_for_chunk(fd);
        if (step == MonitorStep::Go)
            step = read_chunk(fd, &rx_dirty, &n);
        if (step == MonitorStep::Go)
            step = route_chunk(fd, n, cmd_buf);
        if (step != MonitorStep::Go && step != MonitorStep::WaitAgain)
            return step;
    }
}

} // namespace

void* pm_usb_monitor_thread(void* arg) {
    char cmd_buf[USB_CMD_BUF_SIZE];
    std::memset(cmd_buf, 0, sizeof cmd_buf);
    PM_LOG("+\n");
    { std::lock_guard<std::mutex> started(g_launch_lock); }
    int fd = static_cast<RouterWord<int>*>(arg)->load();
    MonitorStep end;
    pthread_cleanup_push(monitor_cleanup, nullptr);
    end = monitor_loop(fd, cmd_buf);
    pthread_cleanup_pop(end == MonitorStep::ThreadExit ? 1 : 0);
    return nullptr;
}

void* pm_mass_storage_monitor(void*) {
    for (;;) {
        std::string sel_path = pm_path("/sys/class/vnd/switch/usb_sel");
        int sel = ::open(sel_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (sel < 0) {
            PM_LOG("Opening of the usb select file failed fd is %d & errno is %d\n", sel, errno);
            return nullptr;
        }
        char text[257];
        std::memset(text, 0, sizeof text);
        ssize_t r = ::read(sel, text, 256);
        (void)r;
        if (std::strstr(text, "PDA") && usb_fd == -1) {
            PM_LOG("Initialise USB and start the thread \n");
            pm_usb_join_last_monitor();
            if (!pm_cancel_pipe_ensure()) {
                // Without a pipe a monitor could never be stopped: keep the port closed and
                // try again on the next pass.
                PM_LOG("Pipe Creation failed  \n");
            } else {
                pm_cancel_pipe_drain();
                int fd = pm_usb_open();
                {
                    std::lock_guard<std::mutex> lock(usb_fd_lock);
                    if (g_stop_opening && fd >= 0) {
                        ::close(fd); // the daemon is ending: no new port
                        fd = -1;
                    }
                    usb_fd = fd;
                }
                if (fd >= 0) {
                    usb_link_state = 2;
                    PM_LOG("THREAD LAUNCH \n");
                    launch_monitor(&usb_monitor_thread, &usb_fd, &g_last_monitor);
                }
            }
        } else if (!std::strstr(text, "PDA") && usb_fd != -1) {
            PM_LOG("DeInitialise USB and remove the thread \n");
            pm_usb_cancel_monitor_thread();
            pm_pcsync_path_reset();
            pm_sleep_s(2);
            pm_usb_close(usb_fd);
        }
        ::close(sel);
        pm_sleep_s(3);
    }
}
