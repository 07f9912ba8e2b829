// USB connection status: a local socket server on "/data/.usb_stream" whose every poke (and one
// pass 30 seconds after start-up) reports to the radio side whether the USB link is configured
// for the application processor.
#pragma once

// Runs the server for ever on the calling thread (the main thread).
void __initialize_usb_ipc();

// 1 when the switch reads "PDA" and the USB state starts with "USB_STATE_CONFIGURED".
int PmReadUsbStatus();

// The pieces of the server: set-up (ends the process with status 1 on failure) returning the
// listening socket, and one pass of the loop on it.
int pm_usb_status_listen();
void pm_usb_status_pass(int server);
