// kavo-host for Windows: loads Kavo3Home.dll, creates a message-only window on the main thread,
// runs one download through the eight exports and prints every message the library sends, one
// per line (same options, lines and exit statuses as the Linux program).
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_common.h"
#include "kavo3home.h"

namespace {

using namespace kavohost;

// Runs one download in a Windows process, taking only the download functions from the library and
// the message window from the system. The main thread creates the window, calls the exports and
// then pumps messages, so HostWindowProc runs on that thread. The procedure prints each library
// message and feeds g_tracker; the final message posts a quit, the loop ends, and the error count
// decides the exit status. A watchdog thread shares only a stop flag with main and ends the
// process if that flag is not set in time.
constexpr wchar_t kWindowClass[] = L"KavoHostMessageWindow";

// Field types follow the declarations in kavo3home.h, so a changed signature there reaches the
// calls in main through this table.
struct Exports {
    decltype(&Kavo_Create) create = nullptr;
    decltype(&Kavo_Init) init = nullptr;
    decltype(&Kavo_SetOption) setOption = nullptr;
    decltype(&Kavo_SetPitPath) setPitPath = nullptr;
    decltype(&Kavo_SetBinaryPath) setBinaryPath = nullptr;
    decltype(&Kavo_StartDownload) startDownload = nullptr;
    decltype(&Kavo_EndDownload) endDownload = nullptr;
    decltype(&Kavo_Destroy) destroy = nullptr;
};

// File level, because the window procedure has no other way to reach it; main reads it after the
// message loop.
RunTracker g_tracker;

bool IsLibraryMessage(UINT message) {
    return message >= DLMSG_START && message <= 4029;
}

// Messages below WM_USER that are not the library's go to the default procedure. This matters from
// the start: CreateWindowExW sends WM_NCCREATE, and answering that with 0 would make the creation
// fail. Other ids from WM_USER up are printed too, under the name MSG if MessageName does not know
// them.
LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!IsLibraryMessage(message) && message < WM_USER) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const auto* text = reinterpret_cast<const wchar_t*>(wParam);
    std::printf("%s\n", FormatMessageLine(message, text, lParam).c_str());
    // Each line is pushed out at once, since output still buffered would be lost if the watchdog
    // ends the process with _Exit.
    std::fflush(stdout);
    if (g_tracker.OnMessage(message, lParam)) {
        // Posts WM_QUIT to the calling thread's queue. That is the main thread, which created the
        // window and runs the loop.
        PostQuitMessage(0);
    }
    return 0;
}

// Takes the directory from the executable's own path, so C:\Tools\kavo-host.exe gives C:\Tools
// whatever the current directory is.
std::wstring ProgramDirectory() {
    std::vector<wchar_t> path(32768);
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // GetModuleFileNameW returns 0 on failure and the buffer size when the path was cut short, so
    // both fall back to the current directory.
    if (length == 0 || length >= path.size()) {
        return L".";
    }
    std::wstring full(path.data(), length);
    const size_t slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : full.substr(0, slash);
}

// A path given with --library is tried alone; otherwise the program's own directory comes first,
// then the build tree. The first module that loads is returned, and the reasons for earlier
// failures stay in tried.
HMODULE OpenLibrary(const HostOptions& options, std::string& tried) {
    std::vector<std::wstring> candidates;
    if (!options.library.empty()) {
        candidates.push_back(options.library);
    } else {
        const std::wstring dir = ProgramDirectory();
        candidates = {dir + L"\\Kavo3Home.dll", dir + L"\\..\\..\\kavo3home\\Kavo3Home.dll"};
    }
    for (const std::wstring& candidate : candidates) {
        // Tested first so that an absent file is listed as not found, while a file that is there
        // but does not load is listed with its error number.
        if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) {
            tried += "  " + ToUtf8(candidate) + ": not found\n";
            continue;
        }
        if (HMODULE module = LoadLibraryW(candidate.c_str())) {
            return module;
        }
        tried += "  " + ToUtf8(candidate) + ": LoadLibraryW failed, error " +
                 std::to_string(GetLastError()) + "\n";
    }
    return nullptr;
}

// GetProcAddress gives one generic function type for every export; the cast turns it into the type
// of the field passed as out. Nothing checks that the name and the field belong together, so each
// pair in ResolveAll has to match.
template <typename T> bool Resolve(HMODULE library, const char* name, T& out) {
    out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    if (out == nullptr) {
        std::fprintf(stderr, "kavo-host: the library has no export %s\n", name);
        return false;
    }
    return true;
}

// Stops at the first missing export, leaving the rest of the table null, so main may use the table
// only when this returns true.
bool ResolveAll(HMODULE library, Exports& e) {
    return Resolve(library, "Kavo_Create", e.create) && Resolve(library, "Kavo_Init", e.init) &&
           Resolve(library, "Kavo_SetOption", e.setOption) &&
           Resolve(library, "Kavo_SetPitPath", e.setPitPath) &&
           Resolve(library, "Kavo_SetBinaryPath", e.setBinaryPath) &&
           Resolve(library, "Kavo_StartDownload", e.startDownload) &&
           Resolve(library, "Kavo_EndDownload", e.endDownload) &&
           Resolve(library, "Kavo_Destroy", e.destroy);
}

// Meant to be called once: registering the same class name again in the process fails and would
// give null. HWND_MESSAGE makes a message-only window, which is never shown and gets no
// broadcasts.
HWND CreateMessageWindow() {
    WNDCLASSEXW windowClass{};
    // RegisterClassExW refuses the structure unless cbSize holds its size.
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &HostWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassExW(&windowClass) == 0) {
        return nullptr;
    }
    return CreateWindowExW(0, kWindowClass, L"kavo-host", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           windowClass.hInstance, nullptr);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // Lines end in a plain line feed, as on Linux.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) {
        // wmain delivers wide text already, so the arguments need no conversion.
        args.push_back(argv[i]);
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
    HMODULE library = OpenLibrary(options, tried);
    if (library == nullptr) {
        std::fprintf(stderr, "kavo-host: cannot load the library:\n%s", tried.c_str());
        return kExitUsage;
    }
    Exports exports;
    if (!ResolveAll(library, exports)) {
        return kExitUsage;
    }
    HWND window = CreateMessageWindow();
    if (window == nullptr) {
        std::fprintf(stderr, "kavo-host: cannot create the message window (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return kExitUsage;
    }

    // The time limit covers the port search too, which blocks Kavo_StartDownload.
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchStop = false;
    // Once this thread runs, main must reach the join below, because destroying a joinable
    // std::thread terminates the process.
    std::thread watchdog([&] {
        if (options.timeoutSeconds == 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(watchMutex);
        // Returns false only if the whole limit passed with watchStop still false. The lock is
        // released while waiting, so main can set the flag.
        if (!watchWake.wait_for(lock, std::chrono::seconds(options.timeoutSeconds),
                                [&] { return watchStop; })) {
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
        if (!exports.setPitPath(options.pitPath->c_str())) {
            std::fprintf(stderr, "kavo-host: Kavo_SetPitPath refused the path\n");
        }
    }
    // The pointers refer to the strings held in options, which outlives the calls; a slot that was
    // not given stays null.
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
    if (!exports.startDownload(window, 0)) {
        std::fprintf(stderr, "kavo-host: Kavo_StartDownload returned false\n");
        status = kExitNotStarted;
    } else {
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error, so testing for more than 0 ends
        // the loop in both cases. Messages posted while startDownload was blocking wait in the
        // queue until this point.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        status = g_tracker.SawError() ? kExitDownloadFailed : kExitSuccess;
    }
    // Reached after a refused start too. The time limit still applies here, since watchStop is set
    // only after both calls.
    exports.endDownload();
    exports.destroy();

    {
        // The flag changes under the mutex, so the notification cannot fall between the watchdog's
        // test and its sleep.
        std::lock_guard<std::mutex> lock(watchMutex);
        watchStop = true;
    }
    watchWake.notify_all();
    watchdog.join();
    // A window can be destroyed only by the thread that created it, which is this one.
    DestroyWindow(window);
    // The library stays loaded: the worker thread may still be leaving its last call.
    return status;
}
