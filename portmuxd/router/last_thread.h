// "Join the previous thread before starting the next", for a kind of thread of which one runs
// at a time and a new one is started after the last has ended: a USB monitor for each opening
// of the port, a modem reader for each opening of the channel. Every thread started here is
// joined exactly once, when the next one starts or by join().
//
// Its own lock makes join_if_ended safe from any thread; join and start are the owner's.
#pragma once

#include <mutex>
#include <pthread.h>

class PmLastThread {
public:
    // Joins the thread started last, unless it has been joined already. That thread must be
    // ending: asked to end, or about to end by itself.
    void join();

    // join(), then starts `body(arg)` with default attributes and keeps it as the last thread.
    // Returns the pthread_create result; `*tid` holds the new thread when that is 0. The join
    // waits for the previous thread: hold no lock here that the thread may still have to take.
    int start(pthread_t* tid, void* (*body)(void*), void* arg);

    // Joins the thread started last when it has ended already (for the daemon's end, where a
    // thread that ended unjoined would be left behind); never waits for a running one. True
    // when no thread is left to join.
    bool join_if_ended();

private:
    std::mutex lock_;
    pthread_t last_{};
    bool have_ = false;
};
