// Modem channel in a sandbox: a Unix datagram socket standing in for the Phonet socket.
// Bound at $PORTMUXD_ROOT/dev/svnet0/daemon; every datagram goes to .../dev/svnet0/modem, to
// which the socket is connected when it is bound (if the modem is there). A connected Unix
// datagram socket takes datagrams only from its peer: the modem must send from the socket
// bound at that path.
// Portable POSIX code only.
#include "platform/modem_socket.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
bool unix_address(const char* phone_path, sockaddr_un* addr) {
    std::string path = pm_path(phone_path);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}
} // namespace

int pm_modem_socket_create() {
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int pm_modem_socket_bind_device(int fd, const char* ifname) {
    // There is no interface to bind to; the socket must exist and the name must fit.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!ifname || std::strlen(ifname) >= 16) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int pm_modem_socket_bind(int fd, int /*resource*/) {
    sockaddr_un addr;
    if (!unix_address("/dev/svnet0/daemon", &addr))
        return -1;
    ::unlink(addr.sun_path); // left over from an earlier run of the daemon
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    // The modem's address is resolved once per channel, here, before the channel's reader
    // starts: the socket is connected to it, so sends need no path lookup. A modem that is not
    // there yet is no failure; the sends then go by path.
    sockaddr_un modem;
    if (unix_address("/dev/svnet0/modem", &modem))
        ::connect(fd, reinterpret_cast<sockaddr*>(&modem), sizeof modem);
    return 0;
}

int pm_modem_socket_force_rcvbuf(int fd, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return 0;
    if (errno != EPERM)
        return -1;
    // Without CAP_NET_ADMIN (a sandbox run as a normal user) the system limit applies.
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int pm_modem_socket_send_many(int fd, const PmModemDatagram* grams, int count, int /*resource*/) {
    if (count > PM_MODEM_BATCH_MAX)
        count = PM_MODEM_BATCH_MAX;
    if (count <= 0) {
        errno = EINVAL;
        return -1;
    }
    iovec iov[PM_MODEM_BATCH_MAX];
    mmsghdr msgs[PM_MODEM_BATCH_MAX];
    std::memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(grams[i].data);
        iov[i].iov_len = grams[i].len;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Connected at bind: no path lookup per datagram. Not connected (the modem was not there at
    // bind) or no longer (ECONNREFUSED dissolves the connection when the modem's socket has
    // gone): the datagrams go by path, which also reaches a modem that has come back.
    int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (r >= 0 || (errno != ENOTCONN && errno != ECONNREFUSED))
        return r;
    sockaddr_un addr;
    if (!unix_address("/dev/svnet0/modem", &addr))
        return -1;
    for (int i = 0; i < count; ++i) {
        msgs[i].msg_hdr.msg_name = &addr;
        msgs[i].msg_hdr.msg_namelen = sizeof addr;
    }
    return ::sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_NOSIGNAL);
}

ssize_t pm_modem_socket_recv(int fd, void* buf, size_t len) {
    char from[16];
    socklen_t from_len = sizeof from;
    return ::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(from), &from_len);
}
