// The USB cable as two relayed ptys.
#include "usb_cable.h"

#include "sandbox.h"
#include "sim_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace phonesim {

namespace {

constexpr size_t kRelayChunk = 65536;

// A pty pair in raw mode: both ends' bytes pass unchanged until a program changes the
// settings. Returns the master, or -1; *slave and *name are filled on success.
int open_raw_pty(int* slave, std::string* name) {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return -1;
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        ::close(m);
        return -1;
    }
    char buf[128];
    if (::ptsname_r(m, buf, sizeof buf) != 0) {
        ::close(m);
        return -1;
    }
    int s = ::open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        ::close(m);
        return -1;
    }
    termios t{};
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
    }
    set_nonblocking(m);
    *slave = s;
    *name = buf;
    return m;
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool replace_symlink(const std::string& target, const std::string& link) {
    std::string tmp = link + ".phonesim-new";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0)
        return false;
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string UsbCable::pc_link() const {
    return sandbox_.path("/pc-tty");
}

bool UsbCable::plug(std::string* err) {
    if (plugged())
        return true;
    std::string phone_dev;
    master_a_ = open_raw_pty(&slave_a_, &phone_dev);
    if (master_a_ >= 0)
        master_b_ = open_raw_pty(&slave_b_, &pc_device_);
    if (master_a_ < 0 || master_b_ < 0) {
        *err = std::string("cannot make a pty: ") + std::strerror(errno);
        unplug();
        return false;
    }
    // The daemon opens the port after it has dropped to the phone's system user.
    if (::geteuid() == 0) {
        if (::chown(phone_dev.c_str(), static_cast<uid_t>(sandbox_.uid()),
                    static_cast<gid_t>(-1)) != 0 ||
            ::chmod(phone_dev.c_str(), 0660) != 0) {
            *err = "cannot hand the phone's pty to the daemon's user";
            unplug();
            return false;
        }
    }
    if (!replace_symlink(phone_dev, sandbox_.path("/dev/ttyGS0")) ||
        !replace_symlink(pc_device_, pc_link())) {
        *err = "cannot make the port symlinks in the sandbox";
        unplug();
        return false;
    }
    give_to(sandbox_.path("/dev/ttyGS0"), sandbox_.uid(), sandbox_.gid());
    to_phone_pipe_ = Pipe{master_b_, master_a_, {}, &to_phone_};
    to_pc_pipe_ = Pipe{master_a_, master_b_, {}, &to_pc_};
    journal_.line("usb", "cable plugged in: phone port " + phone_dev + ", PC port " + pc_device_ +
                             " (" + pc_link() + ")");
    return true;
}

void UsbCable::unplug() {
    bool was = plugged();
    ++loop_epoch;
    ::unlink(sandbox_.path("/dev/ttyGS0").c_str());
    ::unlink(pc_link().c_str());
    close_fd(master_a_);
    close_fd(slave_a_);
    close_fd(master_b_);
    close_fd(slave_b_);
    to_phone_pipe_ = Pipe{};
    to_pc_pipe_ = Pipe{};
    if (was)
        journal_.line("usb", "cable pulled: both ports hung up");
    pc_device_.clear();
}

void UsbCable::pump(Pipe& p, bool readable, bool writable) {
    if (writable && !p.pending.empty()) {
        ssize_t w = ::write(p.to, p.pending.data(), p.pending.size());
        if (w > 0)
            p.pending.erase(0, static_cast<size_t>(w));
    }
    if (readable && p.pending.empty()) {
        char buf[kRelayChunk];
        ssize_t r = ::read(p.from, buf, sizeof buf);
        if (r <= 0)
            return; // EAGAIN, or EIO while no slave is open: nothing to carry
        *p.counter += static_cast<uint64_t>(r);
        ssize_t w = ::write(p.to, buf, static_cast<size_t>(r));
        if (w < 0)
            w = 0;
        if (w < r)
            p.pending.assign(buf + w, static_cast<size_t>(r - w));
    }
}

void UsbCable::watches(WatchList& list) {
    if (!plugged())
        return;
    for (Pipe* p : {&to_phone_pipe_, &to_pc_pipe_}) {
        if (p->pending.empty())
            list.push_back({p->from, POLLIN, [this, p](short ev) {
                                if (ev & (POLLIN | POLLHUP | POLLERR))
                                    pump(*p, true, false);
                            }});
        else
            list.push_back({p->to, POLLOUT, [this, p](short ev) {
                                if (ev & (POLLOUT | POLLERR))
                                    pump(*p, false, true);
                            }});
    }
}

} // namespace phonesim
