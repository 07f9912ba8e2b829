// Data path selection for a chunk from the PC, and the dial-up (DUN) dial gate.
#pragma once

// The path for the chunk in usb_rx_buf. USB monitor thread only.
int pm_get_data_path();

int IsPcSyncCmd(const char* text);
int IsDeviceManagerCmd(const char* text);

// 0: not a dial, or a dial that may go to the modem; 1: refused, the default data connection
// stayed up; 2: blocked by the internet-sharing policy. May wait about 51 seconds (scaled).
int pm_dun_dial_check(const char* text);

// Sends a broadcast request through the radio client. The result is only logged.
void pm_ril_send_broadcast(const char* text);
