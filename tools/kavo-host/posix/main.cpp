// kavo-host for Linux: the program's main, with libkavo3home.so and a message window.
// Loads the library, creates the window, runs one download through the eight exports and prints
// every message the library sends, one per line.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host_common.h"
#include "host_run.h"
#include "kavo3home.h"

namespace {

using namespace kavohost;

// The eight exports and the library's message-window API.
struct Exports : kavotools::KavoExports {
    // The message window comes from the library here, so these four pointers are looked up by name
    // besides the eight download exports. Each type is taken from the declaration in kavo3home.h.
    decltype(&KavoWnd_Create) wndCreate = nullptr;
    decltype(&KavoWnd_RunLoop) wndRunLoop = nullptr;
    decltype(&KavoWnd_Quit) wndQuit = nullptr;
    decltype(&KavoWnd_Destroy) wndDestroy = nullptr;
};

// What HostWindowProc needs but cannot get through its four parameters. The exports pointer refers
// to a local of main, so it is valid only while main runs.
struct HostState {
    RunTracker tracker;
    Exports* exports = nullptr;
    HWND window = nullptr;
};

HostState g_state;

// Prints one line per message and, once the tracker's OnMessage returns true, asks the window loop
// to quit. g_state.exports must be set by then, as it is dereferenced without a check.
LRESULT HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto* text = reinterpret_cast<const wchar_t*>(wParam);
    std::printf("%s\n", FormatMessageLine(message, text, lParam).c_str());
    // A piped stdout is buffered in blocks; without the flush a reader would see the lines late.
    std::fflush(stdout);
    if (g_state.tracker.OnMessage(message, lParam)) {
        g_state.exports->wndQuit(window);
    }
    return 0;
}

std::string ProgramDirectory() {
    std::vector<char> path(4096);
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) {
        return ".";
    }
    std::string full(path.data(), static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    // "/opt/kavo/kavo-host" gives "/opt/kavo". A program directly under the root gives an empty
    // string, which still works because the callers' suffixes start with a slash.
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

// Returns the handle of the first candidate that loads, or null with one line per failed path in
// tried. A library named in the options is the only candidate, with no fallback to the usual
// places.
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
        // RTLD_NOW binds every symbol during loading, so an unresolved one fails here and not in
        // the middle of a download.
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return handle;
        }
        tried += "  " + candidate + ": " + dlerror() + "\n";
    }
    return nullptr;
}

// T is deduced from the field, so one template serves every signature; on failure the field stays
// null.
template <typename T> bool Resolve(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(dlsym(library, name));
    if (out == nullptr) {
        std::fprintf(stderr, "kavo-host: the library has no export %s\n", name);
        return false;
    }
    return true;
}

// The && chain stops at the first missing name, so e is complete only when this returns true.
bool ResolveAll(void* library, Exports& e) {
    const auto resolve = [library](const char* name, auto& out) {
        return Resolve(library, name, out);
    };
    return kavotools::ResolveExports(e, resolve) &&
           Resolve(library, "KavoWnd_Create", e.wndCreate) &&
           Resolve(library, "KavoWnd_RunLoop", e.wndRunLoop) &&
           Resolve(library, "KavoWnd_Quit", e.wndQuit) &&
           Resolve(library, "KavoWnd_Destroy", e.wndDestroy);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(FromUtf8(argv[i]));
    }
    HostOptions options;
    if (const std::optional<int> status = HandleArguments(args, options)) {
        return *status;
    }

    std::string tried;
    void* library = OpenLibrary(options, tried);
    if (library == nullptr) {
        return LibraryNotLoaded(tried);
    }
    Exports exports;
    if (!ResolveAll(library, exports)) {
        return kExitUsage;
    }
    // Set before the window exists, because HostWindowProc uses it for the first message that ends
    // the run.
    g_state.exports = &exports;
    g_state.window = exports.wndCreate(&HostWindowProc, nullptr);
    if (g_state.window == nullptr) {
        std::fprintf(stderr, "kavo-host: cannot create the message window\n");
        return kExitUsage;
    }

    // Records that the second callback ran. It then decides the exit status, whatever RunDownload
    // returned; being atomic, it may be set from another thread.
    std::atomic<bool> timedOut{false};
    const int status = RunDownload(
        exports, g_state.window, options, g_state.tracker,
        [&] { exports.wndRunLoop(g_state.window); },
        [&] {
            timedOut = true;
            exports.wndQuit(g_state.window);
        });
    // Destroyed only after RunDownload has returned, since both callbacks use the window.
    exports.wndDestroy(g_state.window);
    // The library stays loaded: the worker thread may still be leaving its last call.
    return timedOut ? kExitTimeout : status;
}
