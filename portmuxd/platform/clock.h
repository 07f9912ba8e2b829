// The one place where the daemon waits. Every sleep and time-out goes through here so that
// tests can scale time: PORTMUXD_TIME_SCALE (a number >= 1, default 1) divides every wait.
// Default timing is the phone's.
#pragma once

#include <poll.h>
#include <sys/time.h>

// The scale in force (>= 1), read from PORTMUXD_TIME_SCALE once per process.
double pm_time_scale();

// Sleeps for `us` microseconds divided by the scale (restarted after signals).
void pm_sleep_us(unsigned long long us);
inline void pm_sleep_ms(unsigned long long ms) {
    pm_sleep_us(ms * 1000ULL);
}
inline void pm_sleep_s(unsigned long long s) {
    pm_sleep_us(s * 1000000ULL);
}

// A time-out of `ms` milliseconds after scaling (never below 1 ms when `ms` > 0).
long long pm_scaled_ms(long long ms);

// poll(2) on `fds` for at most `timeout_ms` milliseconds after scaling (-1: no limit; 0: no
// wait). A wait is where a thread's held log lines must not stay held, but a hot path that finds
// its descriptors ready does not wait: the thread's log batch is written out only when none of
// them is ready yet and the call is about to block. Returns what poll returns (EINTR included).
int pm_poll(pollfd* fds, nfds_t count, int timeout_ms);

// Scales a select() time-out in place.
void pm_scale_timeval(struct timeval* tv);
