// Daemon start-up and shutdown.
#include "router/startup.h"

#include "platform/capabilities.h"
#include "platform/log.h"
#include "router/pcsync.h"
#include "router/ril.h"
#include "router/smd.h"
#include "router/state.h"
#include "router/usb_port.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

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

void pm_term_handler(int) {
    // The handler may run while another thread holds a lock (the allocator's, stdio's, a
    // descriptor lock): only async-signal-safe calls, then _exit.
    int saved = errno;
    pm_log_signal_safe("Term signal received\n");
    if (pcsync_client_sock != -1)
        close_signal_safe(pcsync_client_sock);
    if (pcsync_server_sock != -1)
        close_signal_safe(pcsync_server_sock);
    if (usb_fd != -1) {
        close_signal_safe(usb_fd);
        pm_log_signal_safe("\n\nUSB device closed\n");
    }
    errno = saved;
    ::_exit(0);
}

void pm_install_signal_handlers() {
    // A write to a peer that has gone (the PC-sync peer, a log reader) takes its error path
    // instead of ending the daemon. A hang-up is no reason to stop either: the port is never the
    // daemon's controlling terminal (it is opened O_NOCTTY) and its hang-up is read as its end.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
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
