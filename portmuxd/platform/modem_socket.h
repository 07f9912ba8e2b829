// The modem channel socket: a Phonet datagram socket on the interface "svnet0".
//
// The router builds the channel in the phone's steps (create, bind to the interface, bind to
// the Phonet address, force the receive buffer) and logs each failure itself; these calls are
// the steps. Each returns what the system call returns (-1 with errno set on failure).
//
// Two implementations, chosen by the build: device/modem_socket.cpp (the real AF_PHONET socket)
// and sandbox/modem_socket.cpp (a Unix datagram socket bound at $PORTMUXD_ROOT/dev/svnet0/daemon
// that sends every datagram to $PORTMUXD_ROOT/dev/svnet0/modem; a zero-length datagram is the
// channel's end of data, as on the phone).
#pragma once

#include <cstddef>
#include <sys/types.h>

constexpr int PM_MODEM_FAMILY = 35; // AF_PHONET
constexpr int PM_MODEM_RESOURCE = 0x39;
constexpr const char* PM_MODEM_INTERFACE = "svnet0";

int pm_modem_socket_create();
int pm_modem_socket_bind_device(int fd, const char* ifname);
// Binds to the Phonet address (object 0, device 0, the given resource).
int pm_modem_socket_bind(int fd, int resource);
int pm_modem_socket_force_rcvbuf(int fd, int bytes);
// One datagram of a batch.
struct PmModemDatagram {
    const void* data;
    size_t len;
};
// The most datagrams one call of pm_modem_socket_send_many takes: enough for the longest read
// of the USB port (65535 bytes) in datagrams of 1540.
constexpr int PM_MODEM_BATCH_MAX = 48;

// Datagrams to the Phonet address of `resource`, in order, with one system call (sendmmsg):
// at most PM_MODEM_BATCH_MAX of the `count` given. Returns how many went out, each whole; fewer
// than asked when one after the first could not be sent (the next call then reports its
// error), -1 with errno set when the first could not be sent.
int pm_modem_socket_send_many(int fd, const PmModemDatagram* grams, int count, int resource);
// One datagram, with a 16-byte source-address buffer that is not examined.
ssize_t pm_modem_socket_recv(int fd, void* buf, size_t len);
