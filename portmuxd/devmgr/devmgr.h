// Entry points of the device-manager subsystem used by the router.
#pragma once

// Handles one device-manager chunk: `buf` is the monitor's 300-byte command buffer holding the
// `len` received bytes followed by zero bytes. Writes the reply to the USB port. Returns 0 after
// a reply was written, -1 for invalid input.
int pm_process_devmgr_command(char* buf, int len);

// Tells the phone's PC-suite components that a PC connection starts (1) or stops (0), through
// two broadcasts over the radio client. Always returns 1.
int pm_process_toru_app(int start);

constexpr int PM_DEVMGR_BUF_SIZE = 300;
