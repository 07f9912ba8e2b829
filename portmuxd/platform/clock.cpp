// Scaled sleeps and time-outs. Portable POSIX code only.
#include "platform/clock.h"

#include "platform/log.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

// Shortens sleeps and time-outs by one process-wide factor and writes out held log lines before a
// wait. The factor is read on the first call and then kept, so a later change of the environment
// has no effect, and the sleep, poll and time-out functions all divide by it.
double pm_time_scale() {
    static const double scale = [] {
        const char* env = std::getenv("PORTMUXD_TIME_SCALE");
        if (!env || !*env)
            return 1.0;
        char* end = nullptr;
        double v = std::strtod(env, &end);
        // The negated test refuses NaN as well. Text after the number is ignored: "10x" gives 10.
        if (end == env || !(v >= 1.0) || v > 1e6)
            return 1.0;
        return v;
    }();
    return scale;
}

void pm_sleep_us(unsigned long long us) {
    // A sleep is a wait: no line of this thread stays held in a log batch while it lasts.
    PmLogBatch::flush();
    auto scaled = static_cast<unsigned long long>(static_cast<double>(us) / pm_time_scale());
    timespec req{static_cast<time_t>(scaled / 1000000ULL),
                 static_cast<long>((scaled % 1000000ULL) * 1000ULL)};
    timespec rem{};
    // rem holds the time not yet slept, so the sleep goes on from where a signal cut it.
    while (::nanosleep(&req, &rem) == -1 && errno == EINTR)
        req = rem;
}

long long pm_scaled_ms(long long ms) {
    if (ms <= 0)
        return ms;
    auto scaled = static_cast<long long>(static_cast<double>(ms) / pm_time_scale());
    // At scale 100, 50 ms gives 0.5, truncated to 0, which poll would take as no wait.
    return scaled < 1 ? 1 : scaled;
}

int pm_poll(pollfd* fds, nfds_t count, int timeout_ms) {
    if (PmLogBatch::held()) {
        int ready = ::poll(fds, count, 0);
        if (ready != 0 || timeout_ms == 0)
            return ready;
        PmLogBatch::flush();
    }
    int wait = timeout_ms < 0 ? -1 : static_cast<int>(pm_scaled_ms(timeout_ms));
    return ::poll(fds, count, wait);
}

void pm_scale_timeval(struct timeval* tv) {
    if (!tv)
        return;
    auto us = static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec;
    us = static_cast<long long>(static_cast<double>(us) / pm_time_scale());
    tv->tv_sec = static_cast<time_t>(us / 1000000LL);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000LL);
}
