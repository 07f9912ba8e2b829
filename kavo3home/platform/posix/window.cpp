// Linux: message windows, each one served on the thread that created it.
// SendMessageW from another thread queues the message for that thread and waits for the
// procedure's result, and handles messages sent to its own windows while it waits. Handles are
// never reused, so a stale handle is detected (messages to it are dropped with result 0).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kavo3home_window.h"
#include "kavo_win32_base.h"

namespace {

// A send to a window of the calling thread is a plain call of its procedure. For another thread's
// window, the sender puts a Pending into the owner's queue and sleeps on its own queue until the
// owner, from a loop, a pending-message pass or a send of its own, runs the procedure and
// completes the entry. One global mutex guards the window map, and each queue has its own. No two
// of these are held together, so keep Find, Complete and procedure calls outside a held lock.
struct ThreadQueue;

// Held by shared pointer from both the sender and the receiving queue, so it lives until the last
// of them lets go.
struct Pending {
    uintptr_t window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;                   // guarded by waiter->mutex
    std::shared_ptr<ThreadQueue> waiter; // the sender's queue, signalled on completion
};

// Messages for the windows of one thread, and completions of that thread's own sends.
struct ThreadQueue {
    std::mutex mutex;
    // One signal serves new messages, completed sends, quit requests and destroyed windows, so a
    // woken thread has to check its own condition again.
    std::condition_variable cv;
    std::deque<std::shared_ptr<Pending>> incoming;
    bool closed = false; // the thread has ended
};

// Apart from quitRequested, the fields are set before the window enters the map and stay
// unchanged, so other threads read them without a lock.
struct Window {
    uintptr_t id;
    KAVO_WNDPROC procedure;
    void* userData;
    std::shared_ptr<ThreadQueue> owner;
    std::thread::id ownerThread;
    bool quitRequested = false; // guarded by owner->mutex
};

std::mutex g_windowsMutex;
// The map is never deleted, so a queue closed late in process exit can still search it.
std::unordered_map<uintptr_t, std::shared_ptr<Window>>& Windows() {
    static auto* windows = new std::unordered_map<uintptr_t, std::shared_ptr<Window>>();
    return *windows;
}
// Guarded by g_windowsMutex. Starting at 1 keeps id 0 unused, so a null handle matches no window.
uintptr_t g_nextId = 1;

void Complete(const std::shared_ptr<Pending>& pending, LRESULT result) {
    std::shared_ptr<ThreadQueue> waiter = pending->waiter;
    {
        // Result and flag change under the mutex the sender holds while testing done, so it can
        // neither miss the wake-up nor read an unset result.
        std::lock_guard<std::mutex> lock(waiter->mutex);
        pending->result = result;
        pending->done = true;
    }
    waiter->cv.notify_all();
}

void ReleaseWindowMessages(ThreadQueue& queue, uintptr_t window);
void CloseThreadQueue(const std::shared_ptr<ThreadQueue>& queue);

// Owns the calling thread's queue; at thread end, its windows go away and waiting senders are
// released.
struct ThreadQueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadQueueHolder() {
        if (queue) {
            CloseThreadQueue(queue);
        }
    }
};
thread_local ThreadQueueHolder t_holder;

std::shared_ptr<ThreadQueue> MyQueue() {
    if (!t_holder.queue) {
        t_holder.queue = std::make_shared<ThreadQueue>();
    }
    return t_holder.queue;
}

uintptr_t IdOf(HWND window) {
    return reinterpret_cast<uintptr_t>(window);
}

// The returned pointer keeps the Window usable after removal from the map, but doesn't mean that
// it is still registered.
std::shared_ptr<Window> Find(HWND window) {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    auto it = Windows().find(IdOf(window));
    return it == Windows().end() ? nullptr : it->second;
}

void Dispatch(const std::shared_ptr<Pending>& pending) {
    LRESULT result = 0;
    // Looked up at delivery, not at queueing: an earlier message may have destroyed the window,
    // and then the sender gets 0.
    std::shared_ptr<Window> window = Find(reinterpret_cast<HWND>(pending->window));
    if (window && window->ownerThread == std::this_thread::get_id()) {
        result = window->procedure(reinterpret_cast<HWND>(pending->window), pending->message,
                                   pending->wParam, pending->lParam);
    }
    Complete(pending, result);
}

void ReleaseWindowMessages(ThreadQueue& queue, uintptr_t window) {
    std::deque<std::shared_ptr<Pending>> released;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        for (auto it = queue.incoming.begin(); it != queue.incoming.end();) {
            if ((*it)->window == window) {
                released.push_back(*it);
                it = queue.incoming.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Completed after the queue's mutex is released, because Complete locks the sender's queue;
    // two threads releasing each other's messages could otherwise deadlock.
    for (auto& pending : released) {
        Complete(pending, 0);
    }
}

void CloseThreadQueue(const std::shared_ptr<ThreadQueue>& queue) {
    {
        // Windows leave the map before the queue closes. A sender that found one earlier either
        // queues in time to be released below or sees closed and gives up.
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        for (auto it = Windows().begin(); it != Windows().end();) {
            if (it->second->owner == queue) {
                it = Windows().erase(it);
            } else {
                ++it;
            }
        }
    }
    std::deque<std::shared_ptr<Pending>> released;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->closed = true;
        released.swap(queue->incoming);
    }
    for (auto& pending : released) {
        Complete(pending, 0);
    }
}

// Handles one waiting message of the calling thread; lock is held on entry and on return.
bool DispatchOne(ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
    if (queue.incoming.empty()) {
        return false;
    }
    std::shared_ptr<Pending> pending = queue.incoming.front();
    queue.incoming.pop_front();
    // The procedure may send, quit or destroy, which lock this same mutex. The queue can therefore
    // have changed when the lock is taken again.
    lock.unlock();
    Dispatch(pending);
    lock.lock();
    return true;
}

} // namespace

extern "C" {

HWND KavoWnd_Create(KAVO_WNDPROC procedure, void* userData) {
    if (procedure == nullptr) {
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    window->procedure = procedure;
    window->userData = userData;
    window->owner = MyQueue();
    window->ownerThread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    window->id = g_nextId++;
    Windows().emplace(window->id, window);
    return reinterpret_cast<HWND>(window->id);
}

void* KavoWnd_GetUserData(HWND window) {
    std::shared_ptr<Window> w = Find(window);
    return w ? w->userData : nullptr;
}

// Serves the messages of all the thread's windows, not just this one. Returns -1 for an unknown
// window or a foreign thread, and 0 after a quit or once the window is destroyed.
int KavoWnd_RunLoop(HWND window) {
    std::shared_ptr<Window> w = Find(window);
    if (!w || w->ownerThread != std::this_thread::get_id()) {
        return -1;
    }
    ThreadQueue& queue = *w->owner;
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        // Tested before each message, so a quit leaves later messages queued. Clearing the flag
        // lets the loop be run again.
        if (w->quitRequested) {
            w->quitRequested = false;
            return 0;
        }
        if (DispatchOne(queue, lock)) {
            continue;
        }
        lock.unlock();
        bool alive = Find(window) != nullptr;
        lock.lock();
        if (!alive) {
            return 0;
        }
        // The lock was open during Find. A message or quit that arrived then has already sent its
        // signal, and waiting without this test could sleep through it.
        if (!w->quitRequested && queue.incoming.empty()) {
            queue.cv.wait(lock);
        }
    }
}

// Never blocks and ignores quit requests. Messages handled by a send nested inside a procedure are
// not counted.
int KavoWnd_ProcessPending(void) {
    std::shared_ptr<ThreadQueue> queue = MyQueue();
    std::unique_lock<std::mutex> lock(queue->mutex);
    int handled = 0;
    while (DispatchOne(*queue, lock)) {
        ++handled;
    }
    return handled;
}

int KavoWnd_Quit(HWND window) {
    std::shared_ptr<Window> w = Find(window);
    if (!w) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(w->owner->mutex);
        w->quitRequested = true;
    }
    w->owner->cv.notify_all();
    return 1;
}

int KavoWnd_Destroy(HWND window) {
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        auto it = Windows().find(IdOf(window));
        if (it == Windows().end() || it->second->ownerThread != std::this_thread::get_id()) {
            return 0;
        }
        w = it->second;
        Windows().erase(it);
    }
    // Must follow the removal from the map: a sender that queues after this pass then finds the
    // window gone and releases its message itself.
    ReleaseWindowMessages(*w->owner, w->id);
    w->owner->cv.notify_all(); // a loop of this window ends
    return 1;
}

LRESULT KavoWnd_Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w = Find(window);
    if (!w) {
        return 0;
    }
    if (w->ownerThread == std::this_thread::get_id()) {
        return w->procedure(window, message, wParam, lParam);
    }
    std::shared_ptr<ThreadQueue> me = MyQueue();
    auto pending = std::make_shared<Pending>();
    pending->window = w->id;
    pending->message = message;
    pending->wParam = wParam;
    pending->lParam = lParam;
    pending->waiter = me;
    {
        std::lock_guard<std::mutex> lock(w->owner->mutex);
        // Nobody empties a closed queue, so a message added now would leave its sender waiting for
        // ever.
        if (w->owner->closed) {
            return 0;
        }
        w->owner->incoming.push_back(pending);
    }
    w->owner->cv.notify_all();
    if (!Find(window)) {
        // Destroyed meanwhile: the message may have missed the release of the window's queue.
        ReleaseWindowMessages(*w->owner, w->id);
    }

    std::unique_lock<std::mutex> lock(me->mutex);
    // If A sends to B and B's procedure sends back to A, A answers that message here, which lets B
    // finish and complete A's send. A reply that arrives during such a nested call is noticed only
    // after the call returns.
    while (!pending->done) {
        if (DispatchOne(*me, lock)) {
            continue;
        }
        me->cv.wait(lock);
    }
    return pending->result;
}

} // extern "C"

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return KavoWnd_Send(window, message, wParam, lParam);
}
