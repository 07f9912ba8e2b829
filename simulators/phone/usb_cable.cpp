// The USB cable as two relayed ptys.
#include "usb_cable.h"

#include "sandbox.h"
#include "sim_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace phonesim {

namespace {

// Makes two raw ptys and carries bytes between their masters, one Pipe for each direction, from
// callbacks that watches() gives to the simulator's loop. A Pipe is watched for input while it
// holds nothing and for output while it has leftovers, so it keeps at most one chunk. plug() sets
// up descriptors, symlinks, the inotify watch and both pipes; unplug() clears them and also serves
// as the clean-up for a plug() that failed halfway. The opens and closes counted by on_pc_events()
// decide whether pump() delivers or drops what is meant for the PC.
constexpr size_t kRelayChunk = 65536;

// A pty pair in raw mode: both ends' bytes pass unchanged until a program changes the
// settings. Returns the master, or -1; *slave and *name are filled on success.
int open_raw_pty(int* slave, std::string* name) {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return -1;
    // The slave cannot be opened until the master has been unlocked, so this comes before the open
    // below.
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
    // A new pty echoes and translates line ends. Left so, bytes relayed to one side would come
    // back as if that side had sent them.
    termios t{};
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
    }
    // Only the master is used for relaying, and a full pty must not stall the loop. Programs that
    // open the slave have their own descriptor and their own blocking mode.
    set_nonblocking(m);
    *slave = s;
    *name = buf;
    return m;
}

// Resetting to -1 makes a second call harmless and keeps plugged() right, as it tests master_a_.
void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// symlink(2) fails on an existing name, so the link is made under a temporary name and renamed
// over the old one; the name never goes missing in between.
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

long long now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds to microseconds: 5 s and 1234567 ns give 5001234.
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

UsbCable::~UsbCable() {
    unplug();
    if (trace_)
        std::fclose(trace_);
}

bool UsbCable::open_trace(const std::string& path, std::string* err) {
    // Mode "w" empties an earlier trace; "e" keeps the file from being inherited by the child
    // processes.
    trace_ = std::fopen(path.c_str(), "we");
    if (!trace_) {
        *err = "cannot write the trace " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fputs("# phone-sim trace: SECONDS > sent by the PC, < received by the PC\n", trace_);
    std::fflush(trace_);
    trace_start_us_ = now_us();
    return true;
}

void UsbCable::trace(char direction, const char* data, size_t len) {
    if (!trace_)
        return;
    long long t = now_us() - trace_start_us_;
    std::string shown;
    // Spaces become \s, so a line splits at its spaces into exactly three fields.
    for (char c : escape(std::string_view(data, len)))
        shown += c == ' ' ? std::string("\\s") : std::string(1, c);
    // Six digits with leading zeros: 2050300 microseconds are shown as 2.050300.
    std::fprintf(trace_, "%lld.%06lld %c %s\n", t / 1000000, t % 1000000, direction, shown.c_str());
    std::fflush(trace_);
}

void UsbCable::on_pc_events() {
    alignas(inotify_event) char buf[4096];
    ssize_t r = ::read(notify_fd_, buf, sizeof buf);
    bool closed = false;
    // One read can return several events, and their size varies, so the step adds the name length
    // the event gives.
    for (ssize_t at = 0; r > 0 && at < r;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) {
            ++pc_openers_;
            pc_gone_ = false;
        }
        // A close with the count at zero is ignored, so the count cannot go negative.
        if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && pc_openers_ > 0 &&
            --pc_openers_ == 0)
            closed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    // The count is tested again after the batch: open, close, open goes 1, 0, 1, and since a
    // program holds the port at the end, no close is reported.
    if (closed && pc_openers_ == 0) {
        // From here pump() drops bytes for the PC. Those already waiting in its terminal are
        // flushed, so the next program does not read old output.
        pc_gone_ = true;
        ::tcflush(slave_b_, TCIFLUSH);
        journal_.line("usb", "the PC closed its end of the cable");
        if (on_pc_closed_)
            on_pc_closed_();
    }
}

std::string UsbCable::pc_link() const {
    return sandbox_.path("/pc-tty");
}

// Does nothing when already plugged in. Every failure below goes through unplug(), which closes
// whatever was opened so far.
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
        // A group of -1 leaves the device's group as it is.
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
    // Our own descriptor on the PC's end was opened before the watch: only others count.
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ >= 0 && ::inotify_add_watch(notify_fd_, pc_device_.c_str(),
                                               IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(notify_fd_);
        // Without the watch the cable still relays, but closes by the PC go unnoticed and pc_gone_
        // stays false.
        notify_fd_ = -1;
    }
    pc_openers_ = 0;
    pc_gone_ = false;
    // The directions cross: what the PC writes comes out of master B and goes into master A. The
    // counters live outside the Pipe, so totals carry on when the cable is plugged in again.
    to_phone_pipe_ = Pipe{master_b_, master_a_, {}, &to_phone_};
    to_pc_pipe_ = Pipe{master_a_, master_b_, {}, &to_pc_};
    journal_.line("usb", "cable plugged in: phone port " + phone_dev + ", PC port " + pc_device_ +
                             " (" + pc_link() + ")");
    return true;
}

void UsbCable::unplug() {
    // Taken before the descriptors are closed, as plugged() would be false afterwards.
    bool was = plugged();
    // Tells run() to leave its current pass, whose remaining entries may name the descriptors
    // closed below.
    ++loop_epoch;
    ::unlink(sandbox_.path("/dev/ttyGS0").c_str());
    ::unlink(pc_link().c_str());
    close_fd(master_a_);
    close_fd(slave_a_);
    close_fd(master_b_);
    close_fd(slave_b_);
    close_fd(notify_fd_);
    pc_openers_ = 0;
    pc_gone_ = false;
    to_phone_pipe_ = Pipe{};
    to_pc_pipe_ = Pipe{};
    if (was)
        journal_.line("usb", "cable pulled: both ports hung up");
    pc_device_.clear();
}

void UsbCable::pump(Pipe& p, bool readable, bool writable) {
    if (writable && !p.pending.empty()) {
        // A short write keeps the rest, and a failed one keeps everything, for the next time the
        // descriptor is writable.
        ssize_t w = ::write(p.to, p.pending.data(), p.pending.size());
        if (w > 0)
            p.pending.erase(0, static_cast<size_t>(w));
    }
    // Nothing new is read while bytes are pending, so a slow reader fills the sender's pty and
    // holds the sender back.
    if (readable && p.pending.empty()) {
        char buf[kRelayChunk];
        ssize_t r = ::read(p.from, buf, sizeof buf);
        if (r <= 0)
            return; // EAGAIN, or EIO while no slave is open: nothing to carry
        *p.counter += static_cast<uint64_t>(r);
        // The bytes are still read and counted, so the phone's writes do not block, but they are
        // neither traced nor passed on.
        if (&p == &to_pc_pipe_ && pc_gone_)
            return; // nobody on the PC's end
        trace(&p == &to_phone_pipe_ ? '>' : '<', buf, static_cast<size_t>(r));
        ssize_t w = ::write(p.to, buf, static_cast<size_t>(r));
        if (w < 0)
            w = 0;
        // With 5000 bytes read and 4096 taken, the last 904 are kept, and watches() then waits for
        // output instead of input.
        if (w < r)
            p.pending.assign(buf + w, static_cast<size_t>(r - w));
    }
}

void UsbCable::watches(WatchList& list) {
    if (!plugged())
        return;
    if (notify_fd_ >= 0)
        list.push_back({notify_fd_, POLLIN, [this](short) { on_pc_events(); }});
    // The callbacks keep a pointer to the Pipe. It stays valid because unplug() resets the two
    // members in place.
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
