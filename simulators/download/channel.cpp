// The device's end of the pty.
#include "channel.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace dlsim {
namespace {

using Clock = std::chrono::steady_clock;

// Moves bytes over the pty master with a non-blocking descriptor and short polls, so that a wait
// can also notice a stop request or the deadline. Read, DrainPending and Hold add what they take
// to received_, and when it reaches vanishAfter_ they close the descriptor in the middle of the
// stream. From then on fd_ is -1, which the loops test before they touch it. The stop flag and the
// deadline are shared by the whole process and looked at through StopNow.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_timedOut{false};
bool g_hasDeadline = false;
Clock::time_point g_deadline;

long MsSince(Clock::time_point t) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A stop request is tested first, so g_timedOut is set only when the deadline itself ended the
// wait. TimedOut() stays false until some call here has seen the deadline pass.
bool StopNow() {
    if (g_stop.load())
        return true;
    if (g_hasDeadline && Clock::now() >= g_deadline) {
        g_timedOut.store(true);
        return true;
    }
    return false;
}

// Bounds how late a quiet wait notices a stop, and sets the grain of the gap test: with gapMs_ at
// 120, silence is looked at after about 50, 100 and 150 ms, so the Gap comes at about 150.
constexpr int kPollSliceMs = 50;

} // namespace

void Channel::RequestStop() {
    g_stop.store(true);
}

void Channel::SetDeadlineMs(long msFromNow) {
    // Zero or a negative value switches the deadline off.
    g_hasDeadline = msFromNow > 0;
    g_deadline = Clock::now() + std::chrono::milliseconds(msFromNow);
}

bool Channel::StopRequested() {
    return StopNow();
}
bool Channel::TimedOut() {
    return g_timedOut.load();
}

Channel::Channel(int fd, uint64_t vanishAfter, long gapMs)
    : fd_(fd), vanishAfter_(vanishAfter), gapMs_(gapMs) {
    // Reads never block: every wait is a poll that also watches the stop conditions.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

void Channel::Vanish() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Channel::WaitForHost() {
    while (!StopNow()) {
        if (fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, kPollSliceMs);
        // An interrupted poll goes round the loop, where StopNow sees a flag the signal may have
        // set.
        if (r < 0 && errno != EINTR)
            return false;
        // Only reports that a byte is there; it stays in the pty for Read to take.
        if (r > 0 && (p.revents & POLLIN))
            return true;
        // No slave open: the master reports a hang-up at once, so pace the polling.
        if (r > 0 && (p.revents & (POLLHUP | POLLERR)))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Channel::Status Channel::Read(uint8_t* buf, size_t n, size_t& got) {
    got = 0;
    auto last = Clock::now();
    while (got < n) {
        if (fd_ < 0)
            return Status::Vanished;
        // Take what is already there before polling: a chunk arrives in many small pieces and
        // the host's write waits for every one of them.
        if (got > 0) {
            size_t want = n - got;
            // Clips the read so the count lands exactly on the limit: with vanishAfter_ 1000 and
            // 900 received, at most 100 bytes are taken. The subtraction cannot wrap, because
            // reaching the limit closes the descriptor. Zero means no limit.
            if (vanishAfter_ && vanishAfter_ - received_ < want)
                want = size_t(vanishAfter_ - received_);
            ssize_t k = ::read(fd_, buf + got, want);
            if (k > 0) {
                got += size_t(k);
                received_ += uint64_t(k);
                last = Clock::now();
                // The limit wins even when this piece also completes the `n` bytes; the caller
                // gets Vanished.
                if (vanishAfter_ && received_ >= vanishAfter_) {
                    Vanish();
                    return Status::Vanished;
                }
                continue;
            }
            if (k == 0 || (errno != EAGAIN && errno != EINTR))
                return Status::HungUp;
        }
        // Reached only when no byte was ready or none has been read yet, so a steady stream is not
        // cut inside one read.
        if (StopNow())
            return Status::Stopped;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, kPollSliceMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Status::HungUp;
        }
        // Data is tested before the hang-up, so the last bytes of a host that has closed are still
        // delivered.
        if (r > 0 && (p.revents & POLLIN)) {
            size_t want = n - got;
            if (vanishAfter_ && vanishAfter_ - received_ < want)
                want = size_t(vanishAfter_ - received_);
            ssize_t k = ::read(fd_, buf + got, want);
            if (k < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (k <= 0)
                return Status::HungUp;
            got += size_t(k);
            received_ += uint64_t(k);
            last = Clock::now();
            if (vanishAfter_ && received_ >= vanishAfter_) {
                Vanish();
                return Status::Vanished;
            }
            continue;
        }
        if (r > 0 && (p.revents & (POLLHUP | POLLERR)))
            return Status::HungUp;
        if (got > 0 && MsSince(last) >= gapMs_)
            return Status::Gap;
    }
    return Status::Ok;
}

// Discarded bytes count towards the vanish limit too, so this call may close the channel.
size_t Channel::DrainPending() {
    size_t total = 0;
    uint8_t scratch[4096];
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        size_t want = sizeof scratch;
        if (vanishAfter_ && vanishAfter_ - received_ < want)
            want = size_t(vanishAfter_ - received_);
        ssize_t k = ::read(fd_, scratch, want);
        if (k <= 0)
            break;
        total += size_t(k);
        received_ += uint64_t(k);
        if (vanishAfter_ && received_ >= vanishAfter_)
            Vanish();
    }
    return total;
}

bool Channel::Write(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        if (fd_ < 0)
            return false;
        ssize_t k = ::write(fd_, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        // The pty buffer is full because the host is not reading. The rest waits here, one slice
        // at a time, until there is room or a stop.
        if (k < 0 && errno == EAGAIN) {
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, kPollSliceMs);
            if (StopNow())
                return false;
            continue;
        }
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Reading on keeps the host's writes from blocking during the stall. Elapsed time is compared
// between polls, so a hold of 20 ms against a quiet host lasts a whole slice of 50.
Channel::Status Channel::Hold(long ms, size_t& discarded) {
    discarded = 0;
    auto start = Clock::now();
    uint8_t scratch[4096];
    while (ms < 0 || MsSince(start) < ms) {
        if (fd_ < 0)
            return Status::Vanished;
        if (StopNow())
            return Status::Stopped;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, kPollSliceMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Status::HungUp;
        if (r > 0 && (p.revents & POLLIN)) {
            size_t want = sizeof scratch;
            if (vanishAfter_ && vanishAfter_ - received_ < want)
                want = size_t(vanishAfter_ - received_);
            ssize_t k = ::read(fd_, scratch, want);
            if (k < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (k <= 0)
                return Status::HungUp;
            discarded += size_t(k);
            received_ += uint64_t(k);
            if (vanishAfter_ && received_ >= vanishAfter_) {
                Vanish();
                return Status::Vanished;
            }
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            return Status::HungUp;
        }
    }
    return Status::Ok;
}

} // namespace dlsim
