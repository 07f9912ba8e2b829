// Daemon start-up and shutdown.
#pragma once

#include <cstdint>

constexpr unsigned PM_SYSTEM_UID = 1000;
// CAP_DAC_OVERRIDE, CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_ADMIN, CAP_SYS_BOOT.
constexpr uint32_t PM_KEPT_CAPABILITIES = 0x00603002;

// The start-up sequence; always returns 1 (a PC-sync socket failure ends the process instead).
int pm_init();
void pm_set_privileges();
// SIGTERM, SIGINT, SIGQUIT: logs and wakes the main thread waiting in pm_term_wait (without its
// pipe, closes the PC-sync sockets and the USB port and ends the process with status 0).
// Async-signal-safe.
void pm_term_handler(int sig);

// Creates the term handler's wake-up pipe unless it exists; 1 when it exists.
int pm_term_pipe_ensure();
// Waits for a term signal: 1 then, 0 at once when there is no pipe (the handler ends alone).
int pm_term_wait();
// The end after a term signal: closes the PC-sync sockets and the USB port, reaps the threads
// that have ended, lets the leak checker of a sanitized build look, and ends with status 0.
[[noreturn]] void pm_term_shutdown();
// Installs the five handlers with BSD semantics (kept installed, system calls restarted), the
// term pipe, and ignores SIGPIPE and SIGHUP.
void pm_install_signal_handlers();
