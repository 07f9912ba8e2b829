// Modem channel on the phone: the Linux Phonet datagram socket (AF_PHONET, linux/phonet.h).
#include "platform/modem_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <linux/phonet.h>
#include <unistd.h>

// Wraps the system calls of a Phonet datagram channel and leaves the return value and errno to the
// caller. Binding and sending build their address with the same helper, from the resource number
// alone, and a batch goes out through one sendmmsg call. The caller creates the descriptor first,
// passes it to the other calls and owns it throughout.
static_assert(AF_PHONET == PM_MODEM_FAMILY);
static_assert(sizeof(sockaddr_pn) == 16);

namespace {
// sockaddr_pn is packed; the system calls get it in a buffer aligned for sockaddr.
struct PhonetAddress {
    alignas(sockaddr) unsigned char raw[sizeof(sockaddr_pn)];
    sockaddr* get() { return reinterpret_cast<sockaddr*>(raw); }
};

PhonetAddress phonet_address(int resource) {
    sockaddr_pn addr;
    std::memset(&addr, 0, sizeof addr);
    addr.spn_family = AF_PHONET;
    addr.spn_obj = 0;
    addr.spn_dev = 0;
    // Only the low 8 bits are kept: 0x139 would address resource 0x39.
    addr.spn_resource = static_cast<unsigned char>(resource);
    PhonetAddress out;
    std::memcpy(out.raw, &addr, sizeof addr);
    return out;
}
} // namespace

int pm_modem_socket_create() {
    // Close-on-exec like every other descriptor of the daemon: the governor switch runs a shell.
    return ::socket(AF_PHONET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int pm_modem_socket_bind_device(int fd, const char* ifname) {
    char name[16] = {};
    // At most 15 characters are copied, so the last byte stays zero from the initialiser.
    std::strncpy(name, ifname, sizeof name - 1);
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name);
}

int pm_modem_socket_bind(int fd, int resource) {
    PhonetAddress addr = phonet_address(resource);
    return ::bind(fd, addr.get(), sizeof addr.raw);
}

int pm_modem_socket_force_rcvbuf(int fd, int bytes) {
    // The forced form may exceed the system's receive buffer limit, but needs CAP_NET_ADMIN.
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

int pm_modem_socket_send_many(int fd, const PmModemDatagram* grams, int count, int resource) {
    // A larger batch is cut, not refused: of 60 datagrams at most 48 go out, and the caller must
    // send on from the returned count.
    if (count > PM_MODEM_BATCH_MAX)
        count = PM_MODEM_BATCH_MAX;
    if (count <= 0) {
        errno = EINVAL;
        return -1;
    }
    PhonetAddress addr = phonet_address(resource);
    iovec iov[PM_MODEM_BATCH_MAX];
    mmsghdr msgs[PM_MODEM_BATCH_MAX];
    std::memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(grams[i].data);
        iov[i].iov_len = grams[i].len;
        // Every message points at the one address, which must outlive the call along with both
        // arrays.
        msgs[i].msg_hdr.msg_name = addr.get();
        msgs[i].msg_hdr.msg_namelen = sizeof addr.raw;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return ::sendmmsg(fd, msgs, static_cast<unsigned>(count), 0);
}

ssize_t pm_modem_socket_recv(int fd, void* buf, size_t len) {
    PhonetAddress from{};
    socklen_t from_len = sizeof from.raw;
    return ::recvfrom(fd, buf, len, 0, from.get(), &from_len);
}
