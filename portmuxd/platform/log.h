// Platform log: the phone's logging library entry point, and the daemon's shorthand for it.
//
// On the phone __android_log_print comes from liblog. The host build supplies its own
// (log.cpp): logcat-style lines "E/PortMux( 1234): text" to standard error, or to the file
// named by PORTMUXD_LOG. Each line goes out with one write(2) (inside a PmLogBatch, with the
// thread's batch) and no lock, so logging is safe from any thread and from a signal handler.
#pragma once

#include <cstdarg>

enum {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
};

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);

// Every diagnostic line of the daemon: tag "PortMux", priority 6.
#define PM_LOG_TAG "PortMux"
#define PM_LOG(...) __android_log_print(ANDROID_LOG_ERROR, PM_LOG_TAG, __VA_ARGS__)

// Async-signal-safe log of a fixed text (no formatting): for signal handlers.
void pm_log_signal_safe(const char* text);

// While one of these lives on a thread, that thread's lines are collected and go out together
// with one write(2) when it ends, when flush() is called, or when the collection is full; the
// texts and their order are unchanged. For a hot path that logs several lines per unit of work:
// flush before anything that can wait, so that no line is held back while the thread waits
// (pm_poll and pm_sleep_us do it when they are about to block). Nests; only the outermost one
// writes. Lines of other threads are not affected.
class PmLogBatch {
public:
    PmLogBatch();
    ~PmLogBatch();
    PmLogBatch(const PmLogBatch&) = delete;
    PmLogBatch& operator=(const PmLogBatch&) = delete;
    static void flush();
    // True while this thread holds lines that have not gone out yet.
    static bool held();
};

// While one of these lives (and was made active), the thread's lines go out one by one again,
// even inside a PmLogBatch: for calls out of a hot path that may wait or log on their own. The
// lines collected so far go out first.
class PmLogDirect {
public:
    explicit PmLogDirect(bool active = true);
    ~PmLogDirect();
    PmLogDirect(const PmLogDirect&) = delete;
    PmLogDirect& operator=(const PmLogDirect&) = delete;

private:
    int saved_depth_ = 0;
    bool active_;
};
