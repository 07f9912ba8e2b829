// One flashing run over the library's exports (portable).
#include "flash_run.h"

#include "system.h"
#include "text.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace kavoflash {

namespace {

// After the end-of-session step's "Completed.." the worker's own final message normally follows
// at once; a library that sends none must not keep the tool waiting for ever.
constexpr auto kFinalMessageGrace = std::chrono::seconds(5);
// The worker sends its last message just before it ends; the tool lets it leave the library
// before the process exits (and the library's static objects go), but not for ever.
constexpr auto kWorkerExitWait = std::chrono::seconds(3);

void WaitForThreadsAtMost(int baseline) {
    if (baseline < 0)
        return;
    auto until = std::chrono::steady_clock::now() + kWorkerExitWait;
    while (ThreadCount() > baseline && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The run that Ctrl-C reports on. The mutex also serialises the renderer between the window
// thread and the interrupt thread.
std::timed_mutex g_runMutex;
FlashMonitor* g_activeMonitor = nullptr;
Renderer* g_activeRenderer = nullptr;

class GraceTimer {
public:
    ~GraceTimer() { Cancel(); }
    void Arm(HostWindow* window) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable())
            return;
        thread_ = std::thread([this, window] {
            std::unique_lock<std::mutex> l(mutex_);
            if (!cv_.wait_for(l, kFinalMessageGrace, [this] { return cancelled_; }))
                window->Quit();
        });
    }
    void Cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    std::thread thread_;
};

} // namespace

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double PortSearchSeconds(const std::string& timeScaleEnv) {
    double scale = 1;
    if (!timeScaleEnv.empty()) {
        char* end = nullptr;
        double v = std::strtod(timeScaleEnv.c_str(), &end);
        if (end != timeScaleEnv.c_str() && *end == '\0' && v >= 1.0)
            scale = static_cast<double>(static_cast<uint32_t>(v > 1e6 ? 1e6 : v));
    }
    return 600.0 / scale;
}

int RunFlash(const FlashRequest& request, HostLibrary& library, Renderer& renderer) {
    const KavoExports& ex = library.Exports();
    std::vector<std::string> packages(request.packages.begin(), request.packages.end());
    FlashMonitor monitor(NowMs(), packages, request.repartition);
    GraceTimer grace;
    HostWindow* windowPtr = nullptr;

    auto handler = [&](unsigned msg, const wchar_t* text, int64_t lParam) {
        std::string utf8 = text != nullptr ? WideToUtf8(text) : std::string();
        std::lock_guard<std::timed_mutex> lock(g_runMutex);
        int64_t now = NowMs();
        for (const Event& e : monitor.OnMessage(msg, utf8, lParam, now))
            renderer.OnEvent(e, monitor, now);
        if (monitor.Finished())
            windowPtr->Quit();
        else if (monitor.SessionCompleted())
            grace.Arm(windowPtr);
    };

    std::string error;
    std::unique_ptr<HostWindow> window = library.MakeWindow(handler, error);
    if (!window) {
        renderer.ToolError(kExitToolError, "Cannot receive the library's messages.", error);
        return kExitToolError;
    }
    windowPtr = window.get();
    {
        std::lock_guard<std::timed_mutex> lock(g_runMutex);
        g_activeMonitor = &monitor;
        g_activeRenderer = &renderer;
    }

    // The documented order: create, init, setters, start.
    ex.create();
    ex.init();
    ex.setOption(request.repartition ? 1 : 0, request.transferParamA, request.transferParamB);
    std::wstring pit = Utf8ToWide(request.pitPath);
    if (!request.pitPath.empty())
        ex.setPitPath(pit.c_str());
    std::array<std::wstring, 4> wide;
    std::array<const wchar_t*, 4> slots{};
    for (size_t i = 0; i < 4; ++i) {
        if (request.packages[i].empty())
            continue;
        wide[i] = Utf8ToWide(request.packages[i]);
        slots[i] = wide[i].c_str();
    }
    ex.setBinaryPath(slots[0], slots[1], slots[2], slots[3]);

    {
        std::lock_guard<std::timed_mutex> lock(g_runMutex);
        renderer.WaitingForPort(PortSearchSeconds(GetEnv("KAVO3HOME_TIME_SCALE")),
                                request.portHint);
    }
    const int threadsBefore = ThreadCount();
    // Blocks for the port search; "COM PORT" and the engine's first line arrive meanwhile, on
    // this thread.
    bool started = ex.startDownload(window->Handle(), 0);
    int exitCode = kExitOk;
    if (!started) {
        std::lock_guard<std::timed_mutex> lock(g_runMutex);
        renderer.ToolError(kExitToolError, "The library did not start the download.",
                           "Kavo_StartDownload returned false: the interface object is missing "
                           "or the download thread could not be started.");
        exitCode = kExitToolError;
    } else {
        window->RunUntilQuit();
        grace.Cancel();
        WaitForThreadsAtMost(threadsBefore);
        std::lock_guard<std::timed_mutex> lock(g_runMutex);
        std::optional<Failure> failure = monitor.Outcome();
        renderer.End(failure, monitor, NowMs());
        exitCode = failure ? failure->exitCode : kExitOk;
    }
    ex.endDownload();
    ex.destroy();
    {
        std::lock_guard<std::timed_mutex> lock(g_runMutex);
        g_activeMonitor = nullptr;
        g_activeRenderer = nullptr;
    }
    window.reset();
    return exitCode;
}

void ReportInterrupt(Renderer& fallback) {
    // The window thread may be inside the renderer; wait for it a little, not for ever. Plain
    // tries rather than a timed lock: the timed one goes through pthread_mutex_clocklock, which
    // the thread sanitizer does not see, and it would report every interrupt as a race.
    std::unique_lock<std::timed_mutex> lock(g_runMutex, std::defer_lock);
    bool locked = lock.try_lock();
    for (int i = 0; i < 100 && !locked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        locked = lock.try_lock();
    }
    Renderer& renderer = locked && g_activeRenderer != nullptr ? *g_activeRenderer : fallback;
    RunState state;
    if (locked && g_activeMonitor != nullptr)
        state = g_activeMonitor->State();
    renderer.Interrupted(state, PhoneStateAfterInterrupt(state), NowMs());
}

} // namespace kavoflash
