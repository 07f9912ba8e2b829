// Restart of the whole phone with a reason ("download", "arm11_fota").
//
// On the phone this is the Linux reboot call (LINUX_REBOOT_CMD_RESTART2 with the reason), which
// needs CAP_SYS_BOOT. The host stand-in never calls reboot: it appends the reason as one line to
// $PORTMUXD_ROOT/reboot-requests and ends the daemon process (exit status 0), as a phone restart
// would; a phone simulator watching that file then starts the daemon again.
#pragma once

// Returns only if the request could not be made (-1 with errno set), like the system call.
int pm_platform_restart(const char* reason);
