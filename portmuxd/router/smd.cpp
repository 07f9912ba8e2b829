// Modem channel over the SMD socket.
#include "router/smd.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/modem_socket.h"
#include "router/last_thread.h"
#include "router/modem_send_hook.h"
#include "router/usb_write.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {
std::atomic<PmModemSendManyFn> g_send_many{pm_modem_socket_send_many};

char g_rx_buf[SMD_RX_BUF_SIZE + 1];

// The reader started last; a new one is started only after it has ended (the old one closes
// the channel as its last act), and it is joined then so no thread is left unreaped. Readers
// never take g_reader_lock; smd_fd_lock, which pm_smd_send holds around the start, a reader
// takes only for that last act, so the one to be joined has released it for good.
PmLastThread g_last_reader;
std::mutex g_reader_lock;

int launch_reader(ThreadSlot* handle, RouterWord<int>* fd) {
    PM_LOG("+\n");
    std::lock_guard<std::mutex> lock(g_reader_lock);
    pthread_t tid;
    int r = g_last_reader.start(&tid, pm_smd_xfer_data, fd);
    if (r == 0)
        handle->store(tid);
    return r;
}
} // namespace

void pm_set_modem_send_fn_for_test(PmModemSendManyFn fn) {
    g_send_many.store(fn ? fn : pm_modem_socket_send_many);
}

void pm_smd_reap_reader() {
    std::lock_guard<std::mutex> lock(g_reader_lock);
    g_last_reader.join();
}

int pm_smd_join_ended_reader() {
    return g_last_reader.join_if_ended() ? 1 : 0;
}

int open_socket() {
    static const char kName[] = "open_socket";
    PM_LOG("%s: channel %d", kName, SMD_CHANNEL);
    int fd = pm_modem_socket_create();
    if (fd < 0) {
        PM_LOG("%s: Can't open socket. %s.", kName, std::strerror(errno));
        return -1;
    }
    if (pm_modem_socket_bind_device(fd, PM_MODEM_INTERFACE) < 0) {
        PM_LOG("%s: Can't setsockopt(SO_BINDTODEVICE) to %s. %s.", kName, PM_MODEM_INTERFACE,
               std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (pm_modem_socket_bind(fd, SMD_CHANNEL) < 0) {
        PM_LOG("%s: Can't bind. %s.", kName, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (pm_modem_socket_force_rcvbuf(fd, SMD_RCVBUF_BYTES) < 0) {
        PM_LOG("%s: Can't setsockopt(SO_RCVBUFFORCE) to %d. %s.", kName, SMD_RCVBUF_BYTES,
               std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int pm_smd_open() {
    PM_LOG("this is the 1th MAR build\n");
    PM_LOG("+\n");
    int fd = open_socket();
    if (fd < 0) {
        PM_LOG("smd Interface open failed errno is %d  %d", errno, fd);
        std::perror("open failed()");
        return -1;
    }
    PM_LOG("-\n");
    return fd;
}

int pm_smd_launch_reader(ThreadSlot* handle, RouterWord<int>* fd) {
    return launch_reader(handle, fd);
}

void* pm_smd_xfer_data(void* arg) {
    int fd = static_cast<RouterWord<int>*>(arg)->load();
    // One reader runs at a time (the next starts after the last has been joined), so they share
    // one buffer; every reader clears what it received before it reads again, and a reader ends
    // only after a receive of nothing, so the buffer is clear whenever a reader starts. (As a
    // variable of every thread it cost each of the daemon's threads its size in memory, cleared
    // when the thread started.)
    char* buf = g_rx_buf;
    // Four log lines per datagram are held while the modem keeps sending and go out together
    // when the thread is about to wait for the next datagram (and before perror); only a write
    // that waits for the PC to take the data delays them.
    PmLogBatch batch;
    for (;;) {
        PM_LOG("Before the Modem Read select \n");
        if (fd < 0)
            return nullptr; // started without a channel: nothing to read from
        pollfd p{fd, POLLIN, 0};
        int s = pm_poll(&p, 1, -1);
        if (s != 0)
            PM_LOG("After the Modem Read select \n");
        if (s == -1) {
            PmLogDirect direct; // and the receive below may wait
            std::perror("select error: inside modem thread");
        }
        ssize_t n = pm_modem_socket_recv(fd, buf, SMD_RX_BUF_SIZE);
        if (n < 0) {
            PM_LOG("Read failed for fd = %d, rc = %d\n", fd, static_cast<int>(n));
            continue;
        }
        PM_LOG("Read %d chars from SMD Modem file fd = %d\n buf = %s\n", static_cast<int>(n), fd,
               buf);
        if (n == 0) {
            {
                std::lock_guard<std::mutex> lock(smd_fd_lock);
                if (smd_fd == fd)
                    smd_fd = -1;
                ::close(fd);
            }
            PM_LOG("Rpm_smd_xfer_data modem file closed. Terminating modem monitoring "
                   "thread...");
            return nullptr;
        }
        int w = pm_usb_write_port(buf, static_cast<int>(n));
        if (w < 0)
            PM_LOG("Write failed for fd=%d, rc =%d\n", static_cast<int>(usb_fd), w);
        else
            PM_LOG("Wrote %d chars to USB PORT fd=%d\n buf=%s\n", w, static_cast<int>(usb_fd), buf);
        std::memset(buf, 0, static_cast<size_t>(n));
    }
}

int pm_smd_send(const char* data, int len) {
    PM_LOG("Sending data to SMD: Len = [%d]\n buffer = [%s]\n", len, data ? data : "");
    if (!data || len == 0)
        return 0;
    std::lock_guard<std::mutex> lock(smd_fd_lock);
    if (smd_fd < 0) {
        smd_fd = pm_smd_open();
        if (smd_fd < 0)
            return 0;
        pm_smd_launch_reader(&modem_thread, &smd_fd);
    }
    if (len < 0)
        return 1;
    int fd = smd_fd;
    const unsigned char first = static_cast<unsigned char>(data[0]);
    int done = 0;
    while (done < len) {
        // The next datagrams of the chunk, cut at the send unit, go out with one call.
        PmModemDatagram grams[PM_MODEM_BATCH_MAX];
        int count = 0;
        for (int at = done; at < len && count < PM_MODEM_BATCH_MAX;) {
            int unit = len - at < SMD_SEND_UNIT ? len - at : SMD_SEND_UNIT;
            grams[count++] = {data + at, static_cast<size_t>(unit)};
            at += unit;
        }
        int sent = g_send_many.load(std::memory_order_relaxed)(fd, grams, count, SMD_CHANNEL);
        if (sent == 0)
            errno = EIO; // nothing went out and nothing failed: give up rather than spin
        if (sent <= 0) {
            PM_LOG("sendto failed for fd = %d, rc = %d\n  %s", fd, sent, std::strerror(errno));
            return 0;
        }
        // Those that went out, in order; the rest of the chunk follows in the next call.
        for (int i = 0; i < sent && i < count; ++i) {
            PM_LOG("Wrote %d chars to EXTERNAL PORT fd=%d ch = %x\n",
                   static_cast<int>(grams[i].len), fd, first);
            done += static_cast<int>(grams[i].len);
        }
    }
    return 1;
}
