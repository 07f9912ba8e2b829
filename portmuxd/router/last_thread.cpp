// Joining the previous thread of a kind before the next one starts.
#include "router/last_thread.h"

#include <pthread.h>

// have_ says whether last_ still needs joining; it is cleared after a join, because joining a
// pthread twice is undefined.
void PmLastThread::join() {
    std::lock_guard<std::mutex> lock(lock_);
    if (have_) {
        ::pthread_join(last_, nullptr);
        have_ = false;
    }
}

int PmLastThread::start(pthread_t* tid, void* (*body)(void*), void* arg) {
    // Must come before the lock below: join() takes the same non-recursive mutex.
    join();
    std::lock_guard<std::mutex> lock(lock_);
    int r = ::pthread_create(tid, nullptr, body, arg);
    if (r == 0) {
        last_ = *tid;
        have_ = true;
    }
    return r;
}

bool PmLastThread::join_if_ended() {
    std::lock_guard<std::mutex> lock(lock_);
    // While the thread still runs, tryjoin returns EBUSY and have_ stays true.
    if (have_ && ::pthread_tryjoin_np(last_, nullptr) == 0)
        have_ = false;
    return !have_;
}
