// Local stream socket servers. Portable POSIX code only.
#include "platform/local_socket.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sets up a listening Unix socket in fixed steps, socket, bind, listen, and sends each failure
// through one helper that closes the descriptor and names the step.
int fail(int s, PmLocalServerStep step, PmLocalServerStep* failed) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    if (s >= 0)
        ::close(s);
    *failed = step;
    errno = err;
    return -1;
}

} // namespace

int pm_socket_local_server(const char* phone_path, int backlog, PmLocalServerStep* failed) {
    *failed = PmLocalServerStep::None;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return fail(s, PmLocalServerStep::Socket, failed);
    std::string path = pm_path(phone_path);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    ::unlink(path.c_str());
    // The stale file is already gone when this check fails. A path that exactly fills sun_path is
    // refused too, which keeps room for the terminating zero.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail(s, PmLocalServerStep::Bind, failed);
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        return fail(s, PmLocalServerStep::Bind, failed);
    if (::listen(s, backlog) < 0)
        return fail(s, PmLocalServerStep::Listen, failed);
    return s;
}
