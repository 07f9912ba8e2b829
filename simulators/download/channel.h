// The device's end of the pty: bounded reads that notice a silent host, a host that hung up,
// a stop request and the simulator's own "vanish after N bytes" fault.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlsim {

class Channel {
public:
    enum class Status { Ok, Gap, HungUp, Vanished, Stopped };

    // `fd` is the pty master; the channel closes it only when it vanishes on purpose.
    Channel(int fd, uint64_t vanishAfter, long gapMs);

    // Waits (without limit, but watching the stop conditions) until a host has the slave open
    // and has sent at least one byte. False when stopped first.
    bool WaitForHost();

    // Reads exactly `n` bytes. The first byte may take as long as the host likes; after it,
    // `gapMs` of silence ends the read with Gap and `got` < n.
    Status Read(uint8_t* buf, size_t n, size_t& got);

    // Everything already waiting, without blocking; returns the count that was thrown away.
    size_t DrainPending();

    bool Write(const void* data, size_t n);

    // Sleeps `ms` (or until hang-up when ms < 0), discarding whatever the host sends meanwhile.
    // Returns Ok when the time ran out with the host still there.
    Status Hold(long ms, size_t& discarded);

    // Closes the master: the host's reads and writes fail from now on.
    void HangUp() { Vanish(); }

    uint64_t Received() const { return received_; }
    bool Open() const { return fd_ >= 0; }

    // Process-wide stop conditions: a signal flag and an overall deadline.
    static void RequestStop();
    static void SetDeadlineMs(long msFromNow);
    static bool StopRequested();
    static bool TimedOut();

private:
    void Vanish();

    int fd_;
    uint64_t vanishAfter_;
    long gapMs_;
    uint64_t received_ = 0;
};

} // namespace dlsim
