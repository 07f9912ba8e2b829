// Linux: framework worker threads on pthreads, and their waitable thread handles.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/framework_internal.h"
#include "platform/posix/handles.h"

namespace {

struct ThreadState {
    std::mutex mutex;
    std::condition_variable cv;
    bool suspended = false;
    bool done = false;
    DWORD exitCode = STILL_ACTIVE;
};

class KavoThreadHandle : public KavoHandleObject {
public:
    explicit KavoThreadHandle(std::shared_ptr<ThreadState> state) : m_state(std::move(state)) {}

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        auto ended = [this] { return m_state->done; };
        if (milliseconds == INFINITE) {
            m_state->cv.wait(lock, ended);
        } else if (!m_state->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)) {
            return WAIT_TIMEOUT;
        }
        return WAIT_OBJECT_0;
    }
    bool ExitCode(DWORD* code) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        *code = m_state->exitCode;
        return true;
    }
    const std::shared_ptr<ThreadState>& State() const { return m_state; }

private:
    std::shared_ptr<ThreadState> m_state;
};

struct StartBlock {
    CWinThread* thread;
    std::shared_ptr<ThreadState> state;
};

// Framework threads are joinable. A thread handle is signalled when the thread function has
// returned, but the thread still runs its thread-local destructors after that; a Windows
// thread handle is signalled only when the thread has gone. Joining the ended threads here,
// when the next one starts and when the process exits, lets no thread of the library run on
// while the process tears down, and leaves no thread unjoined for long.
struct RunningThread {
    pthread_t id;
    std::shared_ptr<ThreadState> state;
};
std::mutex g_threadsMutex;
// Made on first use and never destroyed: threads may start during static initialisation, and
// the exit's join may run after this file's static objects are gone.
std::vector<RunningThread>& Threads() {
    static auto* threads = new std::vector<RunningThread>();
    return *threads;
}
// How long the process's exit waits for framework threads that are still running.
constexpr DWORD kExitJoinWaitMs = 1000;

// Joins the ended threads; with waitMs > 0 it first waits that long for the others to end.
void JoinEndedThreads(DWORD waitMs) {
    std::vector<RunningThread> ended;
    {
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        std::vector<RunningThread>& threads = Threads();
        for (auto it = threads.begin(); it != threads.end();) {
            bool done;
            {
                std::unique_lock<std::mutex> stateLock(it->state->mutex);
                done = it->state->cv.wait_until(stateLock, until, [&] { return it->state->done; });
            }
            if (done) {
                ended.push_back(*it);
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const RunningThread& thread : ended) {
        pthread_join(thread.id, nullptr);
    }
}

void* ThreadEntry(void* arg) {
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
    std::shared_ptr<ThreadState> state = start->state;
    CWinThread* thread = start->thread;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return !state->suspended; });
    }
    thread->m_nThreadID = static_cast<DWORD>(syscall(SYS_gettid));
    UINT exitCode = KavoRunThreadBody(thread);
    if (thread->m_bAutoDelete) {
        delete thread; // closes the thread handle; state lives on in this function
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->exitCode = exitCode;
    }
    state->cv.notify_all();
    return nullptr;
}

} // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC pfn, LPVOID param, int /*priority*/, UINT stackSize,
                           DWORD flags, LPSECURITY_ATTRIBUTES /*attributes*/) {
    if (pfn == nullptr) {
        return nullptr;
    }
    CWinThread* thread = KavoNewThreadObject(pfn, param);
    if (thread == nullptr) {
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    state->suspended = (flags & CREATE_SUSPENDED) != 0;
    thread->m_hThread = static_cast<KavoHandleObject*>(new KavoThreadHandle(state));
    auto* start = new StartBlock{thread, state};
    JoinEndedThreads(0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize > 0) {
        pthread_attr_setstacksize(
            &attr,
            static_cast<size_t>(stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize));
    }
    pthread_t id;
    int rc = pthread_create(&id, &attr, &ThreadEntry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        delete thread;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        Threads().push_back({id, state});
    }
    return thread;
}

void KavoJoinFrameworkThreadsAtExit() {
    // A worker that has sent its last message ends within moments; one still downloading is
    // left to run, as before.
    JoinEndedThreads(kExitJoinWaitMs);
}

DWORD CWinThread::ResumeThread() {
    auto* handle = dynamic_cast<KavoThreadHandle*>(static_cast<KavoHandleObject*>(m_hThread));
    if (handle == nullptr) {
        return MAXDWORD;
    }
    const auto& state = handle->State();
    bool wasSuspended;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        wasSuspended = state->suspended;
        state->suspended = false;
    }
    state->cv.notify_all();
    return wasSuspended ? 1 : 0;
}

void KavoEndForeignThread(UINT /*exitCode*/) {
    pthread_exit(nullptr);
}
