// Daemon start-up and shutdown.
#include "router/startup.h"

#include "platform/capabilities.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "router/pcsync.h"
#include "router/ril.h"
#include "router/smd.h"
#include "router/state.h"
#include "router/usb_port.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Async-signal-safe stand-in for perror("Close error: "): the text and errno in decimal.
void close_error_signal_safe(int err) {
    char line[48] = "Close error: errno ";
    size_t len = std::strlen(line);
    char digits[12];
    int nd = 0;
    unsigned v = static_cast<unsigned>(err);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && nd < 11);
    while (nd > 0)
        line[len++] = digits[--nd];
    line[len++] = '\n';
    ssize_t ignored = ::write(2, line, len);
    (void)ignored;
}

// The slot reads -1 first, so no later use picks the descriptor up. The close is the raw
// system call: the process ends right after it, and the C library's close may be wrapped (by a
// sanitizer's descriptor tracking) in code that is not async-signal-safe.
void close_signal_safe(RouterWord<int>& slot) {
    int fd = slot.exchange(-1);
    if (fd != -1 && ::syscall(SYS_close, fd) < 0)
        close_error_signal_safe(errno);
}

void usr1_handler(int) {
    pm_log_signal_safe("SIGUSR1 signal received\n");
}
void usr2_handler(int) {
    pm_log_signal_safe("SIGUSR2 signal received\n");
}

void bsd_signal_install(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

} // namespace

namespace {
// The term handler's wake-up of the main thread: [0] read end, [1] write end; -1 while missing.
RouterWord<int> g_term_pipe[2] = {RouterWord<int>{-1}, RouterWord<int>{-1}};

// The end without a main thread to do it: the handler closes what the PC and the PC-sync peer
// see and ends the process itself.
[[noreturn]] void end_in_handler() {
    if (pcsync_client_sock != -1)
        close_signal_safe(pcsync_client_sock);
    if (pcsync_server_sock != -1)
        close_signal_safe(pcsync_server_sock);
    if (usb_fd != -1) {
        close_signal_safe(usb_fd);
        pm_log_signal_safe("\n\nUSB device closed\n");
    }
    ::_exit(0);
}
} // namespace

void pm_term_handler(int) {
    // The handler may run while another thread holds a lock (the allocator's, stdio's, a
    // descriptor lock): it only logs and wakes the main thread with one byte, both
    // async-signal-safe. The main thread does the closing (pm_term_wait, pm_term_shutdown).
    int saved = errno;
    pm_log_signal_safe("Term signal received\n");
    int w = g_term_pipe[1];
    if (w < 0)
        end_in_handler();
    unsigned char byte = 1;
    ssize_t ignored = ::write(w, &byte, 1); // a full pipe already holds a wake-up
    (void)ignored;
    errno = saved;
}

int pm_term_pipe_ensure() {
    if (g_term_pipe[0] >= 0)
        return 1;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
        return 0;
    g_term_pipe[0] = p[0];
    g_term_pipe[1] = p[1];
    return 1;
}

int pm_term_wait() {
    int rd = g_term_pipe[0];
    if (rd < 0)
        return 0;
    for (;;) {
        pollfd p{rd, POLLIN, 0};
        if (::poll(&p, 1, -1) > 0 && (p.revents & POLLIN))
            return 1;
    }
}

void pm_term_shutdown() {
    // What the PC-sync peer and the PC see go first; the peer's sockets are taken from their
    // slots as the handler would, so no thread's use can pick them up again.
    if (pcsync_client_sock != -1)
        close_signal_safe(pcsync_client_sock);
    if (pcsync_server_sock != -1)
        close_signal_safe(pcsync_server_sock);
    pm_usb_stop_opening();
    int fd = usb_fd;
    if (fd != -1) {
        pm_usb_close(fd); // never waits: a user of the port is woken and closes it last
        pm_log_signal_safe("\n\nUSB device closed\n");
    }
    // Threads that ended by themselves are reaped, so none is left unjoined at the end. The
    // monitor of the port just closed ends soon (the close woke it); it is given a while.
    for (int i = 0; i < 200 && !pm_usb_join_ended_monitor(); ++i)
        pm_sleep_us(10000);
    pm_smd_join_ended_reader();
    pm_smd_ril_join_ended_rebinder();
    // The PC-sync monitor is never joined: it may wait in accept for good, or end now by itself
    // when the peer of a live exchange goes with the daemon. Detached, it leaves nothing behind
    // either way.
    pthread_t pcsync = pcsync_thread.exchange(0);
    if (pcsync != 0)
        ::pthread_detach(pcsync);
#if defined(__SANITIZE_ADDRESS__)
    // The rest of the process is left as it is (its threads still run), so the end is _exit;
    // the leak check that exit would run is done here.
    __lsan_do_leak_check();
#endif
    ::_exit(0);
}

void pm_install_signal_handlers() {
    // A write to a peer that has gone (the PC-sync peer, a log reader) takes its error path
    // instead of ending the daemon. A hang-up is no reason to stop either: the port is never the
    // daemon's controlling terminal (it is opened O_NOCTTY) and its hang-up is read as its end.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (!pm_term_pipe_ensure())
        PM_LOG("Term pipe creation failed; a term signal ends the process in its handler\n");
    bsd_signal_install(SIGTERM, pm_term_handler);
    bsd_signal_install(SIGINT, pm_term_handler);
    bsd_signal_install(SIGQUIT, pm_term_handler);
    bsd_signal_install(SIGUSR1, usr1_handler);
    bsd_signal_install(SIGUSR2, usr2_handler);
}

void pm_set_privileges() {
    pm_keep_capabilities(1);
    pm_set_user(PM_SYSTEM_UID);
    pm_set_capabilities_v1(PM_KEPT_CAPABILITIES, PM_KEPT_CAPABILITIES, 0);
}

int pm_init() {
    PM_LOG("Port Mux: INIT+\n");
    pm_install_signal_handlers();

    usb_link_state = 0;
    smd_fd = -1;
    modem_thread = 0;
    dun_path = DATA_PATH_DEFAULT;
    usb_fd = -1;
    usb_monitor_thread = 0;
    data_path = DATA_PATH_DEFAULT;

    pm_set_privileges();

    pm_pcsync_init();
    pm_pcsync_launch();

    smd_fd = pm_smd_open();

    if (pm_smd_ril_init())
        PM_LOG("Port Muxpm_smd_ril_init Successfully done  \n");
    else
        PM_LOG("Port Muxpm_smd_ril_init Failed \n");

    if (smd_fd >= 0)
        pm_smd_launch_reader(&modem_thread, &smd_fd);

    PM_LOG("Pipe Created   \n");
    if (pm_cancel_pipe_ensure())
        PM_LOG("Pipe Created sucessfully  \n");
    else
        PM_LOG("Pipe Creation failed  \n");
    PM_LOG("Pipe Created   \n");

    PM_LOG("Launching MassStorage Monitor Thread");
    pthread_t tid;
    if (::pthread_create(&tid, nullptr, pm_mass_storage_monitor, nullptr) == 0)
        mass_storage_thread = tid;

    PM_LOG("Port Mux: INIT-\n");
    return 1;
}
