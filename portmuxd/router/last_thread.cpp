// Joining the previous thread of a kind before the next one starts.
#include "router/last_thread.h"

void PmLastThread::join() {
    if (have_) {
        ::pthread_join(last_, nullptr);
        have_ = false;
    }
}

int PmLastThread::start(pthread_t* tid, void* (*body)(void*), void* arg) {
    join();
    int r = ::pthread_create(tid, nullptr, body, arg);
    if (r == 0) {
        last_ = *tid;
        have_ = true;
    }
    return r;
}
