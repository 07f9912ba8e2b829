// kavo-host for Linux: loads libkavo3home.so, creates a message window, runs one download
// through the eight exports and prints every message the library sends, one per line.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_common.h"
#include "kavo3home.h"

namespace {

using namespace kavohost;

// Runs one download in a Linux process, using function pointers found in the library at run time
// for both the download and the message window. main settles the arguments, loads the library,
// fills this table and creates the window, and only then starts the watchdog thread and the
// download. Each message reaches HostWindowProc, which prints it and feeds the tracker in g_state;
// the final one makes the window loop return, and main turns the tracker's error count into the
// exit status. g_state.exports points at a local of main, so it is valid only while main runs.
struct Exports {
    decltype(&Kavo_Create) create = nullptr;
    decltype(&Kavo_Init) init = nullptr;
    decltype(&Kavo_SetOption) setOption = nullptr;
    decltype(&Kavo_SetPitPath) setPitPath = nullptr;
    decltype(&Kavo_SetBinaryPath) setBinaryPath = nullptr;
    decltype(&Kavo_StartDownload) startDownload = nullptr;
    decltype(&Kavo_EndDownload) endDownload = nullptr;
    decltype(&Kavo_Destroy) destroy = nullptr;
    decltype(&KavoWnd_Create) wndCreate = nullptr;
    decltype(&KavoWnd_RunLoop) wndRunLoop = nullptr;
    decltype(&KavoWnd_Quit) wndQuit = nullptr;
    decltype(&KavoWnd_Destroy) wndDestroy = nullptr;
};

// Kept at file level because HostWindowProc receives only the window and the message, yet needs
// the tracker and the quit function.
struct HostState {
    RunTracker tracker;
    Exports* exports = nullptr;
    HWND window = nullptr;
};

HostState g_state;

// The library puts a pointer to wide text in wParam and a number in lParam. The text is formatted
// and printed before the procedure returns, and the pointer is not kept.
LRESULT HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto* text = reinterpret_cast<const wchar_t*>(wParam);
    std::printf("%s\n", FormatMessageLine(message, text, lParam).c_str());
    // Shows each line at once even when the output is a pipe, and keeps printed lines from being
    // lost when the watchdog leaves through _Exit.
    std::fflush(stdout);
    if (g_state.tracker.OnMessage(message, lParam)) {
        g_state.exports->wndQuit(window);
    }
    return 0;
}

// Uses the path of the running executable, so the result does not depend on the current directory:
// /opt/kavo/kavo-host gives /opt/kavo.
std::string ProgramDirectory() {
    std::vector<char> path(4096);
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) {
        return ".";
    }
    // readlink does not write a terminating null, so the string is built from the returned length.
    std::string full(path.data(), static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

// A path from the command line is the only candidate; the default places are not tried after it.
// Each failure adds one line to tried, which main prints if nothing could be loaded.
void* OpenLibrary(const HostOptions& options, std::string& tried) {
    std::vector<std::string> candidates;
    if (!options.library.empty()) {
        candidates.push_back(ToUtf8(options.library));
    } else {
        const std::string dir = ProgramDirectory();
        candidates = {dir + "/libkavo3home.so", dir + "/../../kavo3home/libkavo3home.so",
                      dir + "/../lib/libkavo3home.so"};
    }
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), R_OK) != 0) {
            tried += "  " + candidate + ": not found\n";
            continue;
        }
        // RTLD_NOW resolves the library's functions at load time, so a missing dependency shows up
        // here and not in the middle of a download. RTLD_LOCAL keeps its symbols out of the lookup
        // for libraries loaded later.
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return handle;
        }
        // dlerror describes the latest failure and is cleared by reading it, so it is read once,
        // straight after the failed dlopen.
        tried += "  " + candidate + ": " + dlerror() + "\n";
    }
    return nullptr;
}

// T is deduced from the table's field, whose type comes from the declaration in kavo3home.h. The
// name string and the field must therefore be paired correctly by the caller, as the cast accepts
// any pairing.
template <typename T> bool Resolve(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(dlsym(library, name));
    if (out == nullptr) {
        std::fprintf(stderr, "kavo-host: the library has no export %s\n", name);
        return false;
    }
    return true;
}

// The chain stops at the first missing name, so one line is printed and the later fields stay
// null. The table may be used only after a true result.
bool ResolveAll(void* library, Exports& e) {
    return Resolve(library, "Kavo_Create", e.create) && Resolve(library, "Kavo_Init", e.init) &&
           Resolve(library, "Kavo_SetOption", e.setOption) &&
           Resolve(library, "Kavo_SetPitPath", e.setPitPath) &&
           Resolve(library, "Kavo_SetBinaryPath", e.setBinaryPath) &&
           Resolve(library, "Kavo_StartDownload", e.startDownload) &&
           Resolve(library, "Kavo_EndDownload", e.endDownload) &&
           Resolve(library, "Kavo_Destroy", e.destroy) &&
           Resolve(library, "KavoWnd_Create", e.wndCreate) &&
           Resolve(library, "KavoWnd_RunLoop", e.wndRunLoop) &&
           Resolve(library, "KavoWnd_Quit", e.wndQuit) &&
           Resolve(library, "KavoWnd_Destroy", e.wndDestroy);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) {
        // The options hold wide text, so the arguments are decoded as UTF-8 here and invalid bytes
        // turn into U+FFFD.
        args.push_back(FromUtf8(argv[i]));
    }
    HostOptions options;
    std::string error;
    if (!ParseArguments(args, options, error)) {
        std::fprintf(stderr, "kavo-host: %s\n%s", error.c_str(), UsageText("kavo-host").c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::printf("%s", UsageText("kavo-host").c_str());
        return kExitSuccess;
    }

    std::string tried;
    void* library = OpenLibrary(options, tried);
    if (library == nullptr) {
        std::fprintf(stderr, "kavo-host: cannot load the library:\n%s", tried.c_str());
        return kExitUsage;
    }
    Exports exports;
    if (!ResolveAll(library, exports)) {
        return kExitUsage;
    }
    // Set before the window exists, because HostWindowProc goes through this pointer when the
    // final message arrives.
    g_state.exports = &exports;
    g_state.window = exports.wndCreate(&HostWindowProc, nullptr);
    if (g_state.window == nullptr) {
        std::fprintf(stderr, "kavo-host: cannot create the message window\n");
        return kExitUsage;
    }

    // The time limit covers the port search too, which blocks Kavo_StartDownload.
    std::mutex watchMutex;
    std::condition_variable watchWake;
    // Guarded by watchMutex; the watchdog tests it inside wait_for.
    bool watchStop = false;
    std::atomic<bool> timedOut{false};
    // The returns above all come before this thread starts. From here on the code has to reach the
    // join, since destroying a joinable std::thread terminates the process.
    std::thread watchdog([&] {
        // With a limit of 0 the thread ends at once, and the join at the end simply returns.
        if (options.timeoutSeconds == 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(watchMutex);
        if (!watchWake.wait_for(lock, std::chrono::seconds(options.timeoutSeconds),
                                [&] { return watchStop; })) {
            timedOut = true;
            exports.wndQuit(g_state.window);
            std::fprintf(stderr, "kavo-host: no final message within %u s\n",
                         options.timeoutSeconds);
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
        // A refusal is only reported, and the run goes on to startDownload.
        if (!exports.setPitPath(options.pitPath->c_str())) {
            std::fprintf(stderr, "kavo-host: Kavo_SetPitPath refused the path\n");
        }
    }
    // Borrowed pointers into options.slots, with null for a slot that was not given.
    const wchar_t* slots[4] = {};
    for (int i = 0; i < 4; ++i) {
        slots[i] = options.slots[i] ? options.slots[i]->c_str() : nullptr;
    }
    if (slots[0] || slots[1] || slots[2] || slots[3]) {
        if (!exports.setBinaryPath(slots[0], slots[1], slots[2], slots[3])) {
            std::fprintf(stderr, "kavo-host: Kavo_SetBinaryPath refused a path\n");
        }
    }

    int status = kExitSuccess;
    if (!exports.startDownload(g_state.window, 0)) {
        std::fprintf(stderr, "kavo-host: Kavo_StartDownload returned false\n");
        status = kExitNotStarted;
    } else {
        // Blocks until HostWindowProc has called wndQuit for the final message, so the tracker
        // holds the complete error count on the next line.
        exports.wndRunLoop(g_state.window);
        status = g_state.tracker.SawError() ? kExitDownloadFailed : kExitSuccess;
    }
    // Also reached when the start was refused, so destroy follows create on both paths.
    exports.endDownload();
    exports.destroy();

    {
        // Setting the flag under the lock means the watchdog cannot miss it between testing the
        // flag and going to sleep.
        std::lock_guard<std::mutex> lock(watchMutex);
        watchStop = true;
    }
    watchWake.notify_all();
    watchdog.join();
    // Comes after the join because the watchdog uses the window too, and after destroy so that the
    // window outlives the export calls.
    exports.wndDestroy(g_state.window);
    // The library stays loaded: the worker thread may still be leaving its last call.
    return timedOut ? kExitTimeout : status;
}
