// Daemon start-up and shutdown.
#pragma once

#include <cstdint>

constexpr unsigned PM_SYSTEM_UID = 1000;
// CAP_DAC_OVERRIDE, CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_ADMIN, CAP_SYS_BOOT.
constexpr uint32_t PM_KEPT_CAPABILITIES = 0x00603002;

// The start-up sequence; always returns 1 (a PC-sync socket failure ends the process instead).
int pm_init();
void pm_set_privileges();
// SIGTERM, SIGINT, SIGQUIT: closes the PC-sync sockets and the USB port and ends the process
// with status 0. Async-signal-safe.
void pm_term_handler(int sig);
// Installs the five handlers with BSD semantics (kept installed, system calls restarted).
void pm_install_signal_handlers();
