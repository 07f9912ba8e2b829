// The shared run of one download for the kavo-host programs: only portable code may live here.
#include "host_run.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kavohost {

// Carries one download from parsed options to an exit status, with the platform parts passed in as
// exports, a window and two callbacks. HandleArguments comes first and decides whether there is a
// run at all; RunDownload then makes the export calls on the calling thread while a second thread
// watches the clock. The two threads share only a stop flag, guarded by a mutex. The tracker is
// read here but fed elsewhere, so whatever handles the window's messages must update that same
// object before runLoop returns.
std::optional<int> HandleArguments(const std::vector<std::wstring>& args, HostOptions& options) {
    std::string error;
    if (!ParseArguments(args, options, error)) {
        std::fprintf(stderr, "kavo-host: %s\n%s", error.c_str(), UsageText("kavo-host").c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::printf("%s", UsageText("kavo-host").c_str());
        return kExitSuccess;
    }
    return std::nullopt;
}

// The list goes out as it is, so tried has to bring its own line feeds.
int LibraryNotLoaded(const std::string& tried) {
    std::fprintf(stderr, "kavo-host: cannot load the library:\n%s", tried.c_str());
    return kExitUsage;
}

int RunDownload(const kavotools::KavoExports& exports, HWND window, const HostOptions& options,
                const RunTracker& tracker, const std::function<void()>& runLoop,
                const std::function<void()>& onTimeout) {
    // The time limit covers the port search too, which blocks Kavo_StartDownload.
    std::mutex watchMutex;
    std::condition_variable watchWake;
    // Read and written only under watchMutex.
    bool watchStop = false;
    std::thread watchdog([&] {
        if (options.timeoutSeconds == 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(watchMutex);
        // The predicate form ignores spurious wake-ups and returns at once if the flag is already
        // set. It yields false only when the time has passed and watchStop is still false.
        if (!watchWake.wait_for(lock, std::chrono::seconds(options.timeoutSeconds),
                                [&] { return watchStop; })) {
            if (onTimeout) {
                onTimeout();
            }
            std::fprintf(stderr, "kavo-host: no final message within %u s\n",
                         options.timeoutSeconds);
            // _Exit does not flush the standard streams.
            std::fflush(stderr);
            // A blocked port search cannot be interrupted: leave without waiting for it.
            std::_Exit(kExitTimeout);
        }
    });

    exports.create();
    if (options.callInit) {
        exports.init();
    }
    exports.setOption(options.repartition, options.transferParamA, options.transferParamB);
    if (options.pitPath) {
        // A refused path is reported but does not end the run; startDownload is still called.
        if (!exports.setPitPath(options.pitPath->c_str())) {
            std::fprintf(stderr, "kavo-host: Kavo_SetPitPath refused the path\n");
        }
    }
    // These pointers borrow the strings inside options, so options must stay unchanged while they
    // are in use.
    const wchar_t* slots[4] = {};
    for (int i = 0; i < 4; ++i) {
        slots[i] = options.slots[i] ? options.slots[i]->c_str() : nullptr;
    }
    // With no slot given the call is left out altogether; otherwise each unset slot is passed as
    // null.
    if (slots[0] || slots[1] || slots[2] || slots[3]) {
        if (!exports.setBinaryPath(slots[0], slots[1], slots[2], slots[3])) {
            std::fprintf(stderr, "kavo-host: Kavo_SetBinaryPath refused a path\n");
        }
    }

    int status = kExitSuccess;
    if (!exports.startDownload(window, 0)) {
        std::fprintf(stderr, "kavo-host: Kavo_StartDownload returned false\n");
        status = kExitNotStarted;
    } else {
        runLoop();
        status = tracker.SawError() ? kExitDownloadFailed : kExitSuccess;
    }
    // Runs after a refused start as well, so create is matched by destroy on both paths. The
    // watchdog is still counting during these two calls.
    exports.endDownload();
    exports.destroy();

    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchStop = true;
    }
    watchWake.notify_all();
    // A std::thread destroyed while joinable terminates the process, and the watchdog uses this
    // function's locals by reference. No return may therefore be added between its start and this
    // join.
    watchdog.join();
    return status;
}

} // namespace kavohost
