// Modem channel ("SMD"): the Phonet datagram socket to the modem processor, and the modem read
// thread that copies everything the modem sends to the USB port.
#pragma once

#include "router/state.h"

constexpr int SMD_CHANNEL = 0x39;
constexpr int SMD_SEND_UNIT = 1540;
constexpr int SMD_RX_BUF_SIZE = 65536;
constexpr int SMD_RCVBUF_BYTES = 262144;

int open_socket();
int pm_smd_open();
int pm_smd_launch_reader(ThreadSlot* handle, RouterWord<int>* fd);
// The modem read thread; its argument is the address of a RouterWord<int> holding the channel.
void* pm_smd_xfer_data(void* arg);
int pm_smd_send(const char* data, int len);

// Joins the reader started last, once it has ended (the channel reads -1). Each reader is
// joined once, here or when the next one starts.
void pm_smd_reap_reader();
// Joins that reader only when it has ended already. 1 when none is left.
int pm_smd_join_ended_reader();
