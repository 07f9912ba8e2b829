// PC-sync channel: the local stream socket to the phone's PC-sync peer "hubzynex", started by
// SIGUSR1 and told by SIGUSR2 that the exchange is over.
//
// Only the peer process "hubzynex" may connect: the monitor checks the connecting process's
// credentials and closes any other connection at once.
#pragma once

#include <cstdio>
#include <sys/types.h>

constexpr int PCSYNC_RX_BUF_SIZE = 4096;
constexpr const char* PCSYNC_PEER_NAME = "hubzynex";

int pm_pcsync_init();
// Creates, binds and listens on "/data/.pcsync_stream"; ends the process with status 1 on
// failure.
void pm_init_pcsync_ipc();
int pm_pcsync_launch();
void* pm_pcsync_monitor(void* arg);
int pm_pcsync_send(const char* data, int len);
// The USB monitor's hand-over of a PC chunk on the PC-sync path: pm_pcsync_send's result, or -1
// when the chunk found no peer and was no start. It has been dropped then and the path is back
// to the default; the monitor answers it with the refusal reply.
int pm_pcsync_send_chunk(const char* data, int len);
// The connection's end: close, SIGUSR2, the path, the stop broadcasts. The PC-sync monitor calls
// it at the end of an exchange, with a new start held back until it is over.
void pm_pcsync_disconnect();
void pm_pcsync_path_reset();
int pm_pcsync_notify_start();
int pm_pcsync_notify_stop();
// The first process named `name` on this phone (pm_platform_process_on_this_phone), or -1.
int pm_find_pid_by_name(const char* name);
// `out` holds 256 bytes; at most 255 characters of the name are copied.
void pm_read_proc_name(int pid, char* out);

// The name part of a "stat" file: the characters after the first "(" up to the next ")", at
// most 255 of them, into `out` (256 bytes).
void pm_parse_proc_name(FILE* stat_file, char* out);

// The peer's process name in force: "hubzynex". Tests give their own peers a name of their own
// (at most 15 characters) so that they never signal a peer process of another test run.
const char* pm_pcsync_peer_name();
void pm_pcsync_set_peer_name_for_test(const char* name);

// 1 when the process at the other end of the connected local socket `sock` is the PC-sync peer.
int pm_pcsync_peer_allowed(int sock);
