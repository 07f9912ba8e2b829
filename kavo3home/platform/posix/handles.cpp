// Linux: event objects, and the waits, exit codes and closing of every HANDLE.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/posix/handles.h"

// Implements events on a mutex and a condition variable, plus the calls that act on what a HANDLE
// points at. A HANDLE is a void pointer that must hold the address of the KavoHandleObject base,
// so CreateEventW converts to the base before handing it out and the other calls cast back from
// it. SetEvent and ResetEvent then use dynamic_cast to refuse null and objects of another kind,
// while waiting, exit codes and closing go through the virtual methods of the base.
KavoHandleObject::~KavoHandleObject() = default;

namespace {

class KavoEvent : public KavoHandleObject {
public:
    KavoEvent(bool manualReset, bool initial) : m_manual(manualReset), m_signalled(initial) {}

    // Notifies under the lock, so a waiter that wakes may close the event at once.
    void Set() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        m_cv.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this] { return m_signalled; };
        // INFINITE is 0xFFFFFFFF, which as a duration would run out after about 49.7 days, so it
        // takes the wait without a deadline. A timeout of 0 only polls, since wait_for tests the
        // state first.
        if (milliseconds == INFINITE) {
            m_cv.wait(lock, ready);
        } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        // An auto-reset event is used up here, still under the lock: notify_all wakes every
        // waiter, but the first one clears the flag and the others go on waiting.
        if (!m_manual) {
            m_signalled = false;
        }
        return WAIT_OBJECT_0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_manual;
    bool m_signalled;
};

} // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* event = new (std::nothrow) KavoEvent(manualReset != FALSE, initialState != FALSE);
    if (event == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return static_cast<KavoHandleObject*>(event);
}

BOOL SetEvent(HANDLE event) {
    auto* e = dynamic_cast<KavoEvent*>(static_cast<KavoHandleObject*>(event));
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto* e = dynamic_cast<KavoEvent*>(static_cast<KavoHandleObject*>(event));
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return static_cast<KavoHandleObject*>(object)->Wait(milliseconds);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (thread == nullptr || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return static_cast<KavoHandleObject*>(thread)->ExitCode(exitCode) ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE object) {
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The virtual destructor ends the real object at once; there is no reference count, so the
    // handle must not be used afterwards.
    delete static_cast<KavoHandleObject*>(object);
    return TRUE;
}
