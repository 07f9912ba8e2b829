// Host stand-in for the phone's logging library. Portable POSIX code only.
#include "platform/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

char priority_letter(int prio) {
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

// Opened once, on first use, and never closed: the descriptor may be used from a signal handler.
int log_fd() {
    static int fd = [] {
        const char* file = std::getenv("PORTMUXD_LOG");
        if (file && *file) {
            int f = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (f >= 0)
                return f;
        }
        return 2;
    }();
    return fd;
}

void write_line(char* line, size_t len) {
    if (len == 0 || line[len - 1] != '\n')
        line[len++] = '\n';
    int fd = log_fd();
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(fd, line + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
}

constexpr size_t kLineMax = 4096;

// The process id of the line heads, asked for once (every line asked the system before); a
// child made by fork asks again.
std::atomic<int> g_pid{0};

int log_pid() {
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static std::once_flag registered;
        std::call_once(registered, [] {
            ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
        });
        pid = static_cast<int>(::getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The current thread's batch (PmLogBatch): lines wait in `text`, in order, while depth > 0.
// The text is mapped when the first line is held and unmapped when the lines go out: every
// thread has this record, few ever hold lines, and a thread that waits holds none, so no
// thread keeps the text's pages while it waits (a variable of every thread, the text cost each
// thread its size, cleared when the thread started; a heap block would stay with its arena).
// Without a text (the mapping failed) the lines go out one by one.
constexpr size_t kBatchBytes = 8 * (kLineMax + 2);
struct Batch {
    int depth = 0;
    size_t len = 0;
    char* text = nullptr;
};
thread_local Batch t_batch;

void write_batch() {
    if (t_batch.len == 0)
        return;
    int saved_errno = errno;
    int fd = log_fd();
    size_t done = 0;
    while (done < t_batch.len) {
        ssize_t w = ::write(fd, t_batch.text + done, t_batch.len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    t_batch.len = 0;
    errno = saved_errno;
}

// The lines out, and the text's pages back to the system.
void flush_batch() {
    write_batch();
    if (t_batch.text) {
        int saved_errno = errno;
        ::munmap(t_batch.text, kBatchBytes);
        t_batch.text = nullptr;
        errno = saved_errno;
    }
}

bool map_text() {
    int saved_errno = errno;
    void* p =
        ::mmap(nullptr, kBatchBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = saved_errno;
    if (p == MAP_FAILED)
        return false;
    t_batch.text = static_cast<char*>(p);
    return true;
}

// One finished line (newline added here): into the batch while one is open, else straight out.
void emit_line(char* line, size_t len) {
    if (t_batch.depth == 0 || (!t_batch.text && !map_text())) {
        write_line(line, len);
        return;
    }
    if (len == 0 || line[len - 1] != '\n')
        line[len++] = '\n';
    if (t_batch.len + len > kBatchBytes)
        write_batch(); // full: out, and the text is used again at once
    std::memcpy(t_batch.text + t_batch.len, line, len);
    t_batch.len += len;
}

} // namespace

PmLogBatch::PmLogBatch() {
    ++t_batch.depth;
}

PmLogBatch::~PmLogBatch() {
    if (--t_batch.depth == 0)
        flush_batch();
}

void PmLogBatch::flush() {
    flush_batch();
}

bool PmLogBatch::held() {
    return t_batch.len > 0;
}

PmLogDirect::PmLogDirect(bool active) : active_(active) {
    if (!active_)
        return;
    flush_batch();
    saved_depth_ = t_batch.depth;
    t_batch.depth = 0;
}

PmLogDirect::~PmLogDirect() {
    if (active_)
        t_batch.depth = saved_depth_;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    int saved_errno = errno; // callers log between a failed call and perror()
    char line[kLineMax + 2];
    int head = std::snprintf(line, kLineMax, "%c/%s(%5d): ", priority_letter(prio), tag ? tag : "",
                             log_pid());
    if (head < 0)
        head = 0;
    size_t len = static_cast<size_t>(head);
    if (fmt) {
        int body = std::vsnprintf(line + len, kLineMax - len, fmt, ap);
        if (body > 0)
            len += static_cast<size_t>(body) < kLineMax - len ? static_cast<size_t>(body)
                                                              : kLineMax - len - 1;
    }
    emit_line(line, len);
    errno = saved_errno;
    return static_cast<int>(len);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

void pm_log_signal_safe(const char* text) {
    // Only async-signal-safe calls here: no stdio, no allocation, no locks.
    char line[kLineMax + 2];
    size_t len = 0;
    const char* head = "E/" PM_LOG_TAG "(";
    while (*head && len < kLineMax)
        line[len++] = *head++;
    char digits[16];
    int nd = 0;
    for (unsigned pid = static_cast<unsigned>(::getpid()); pid && nd < 15; pid /= 10)
        digits[nd++] = static_cast<char>('0' + pid % 10);
    for (int pad = nd; pad < 5; ++pad)
        line[len++] = ' ';
    while (nd > 0)
        line[len++] = digits[--nd];
    line[len++] = ')';
    line[len++] = ':';
    line[len++] = ' ';
    for (; text && *text && len < kLineMax; ++text)
        line[len++] = *text;
    write_line(line, len);
}
