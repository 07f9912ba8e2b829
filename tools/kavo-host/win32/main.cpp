// kavo-host for Windows: the program's main, with Kavo3Home.dll and a message-only window.
// Loads the library, creates the window on the main thread, runs one download through the eight
// exports and prints every message the library sends, one per line (same options, lines and exit
// statuses as the Linux program).
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_common.h"
#include "host_run.h"
#include "kavo3home.h"

namespace {

using namespace kavohost;

// Registration and creation must use the same class name, so both take it from here.
constexpr wchar_t kWindowClass[] = L"KavoHostMessageWindow";

using Exports = kavotools::KavoExports;

// Global because the window procedure has no parameter for it; main hands the same object to
// RunDownload.
RunTracker g_tracker;

// Both ends of the range count as library messages.
bool IsLibraryMessage(UINT message) {
    return message >= DLMSG_START && message <= DLMSG_END_NOTICE;
}

// Runs on the main thread, which created the window. Prints each message it keeps and ends the
// loop when the tracker's OnMessage returns true.
LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // System messages must get their default answer: creating a window sends WM_NCCREATE, for
    // example, and an answer of 0 would make CreateWindowExW fail. Numbers from WM_USER up are
    // printed even outside the library's range.
    if (!IsLibraryMessage(message) && message < WM_USER) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const auto* text = reinterpret_cast<const wchar_t*>(wParam);
    std::printf("%s\n", FormatMessageLine(message, text, lParam).c_str());
    std::fflush(stdout);
    if (g_tracker.OnMessage(message, lParam)) {
        // Puts WM_QUIT into this thread's queue, which makes GetMessageW return 0 and so ends the
        // loop in wmain.
        PostQuitMessage(0);
    }
    return 0;
}

// Directory of the running program without a trailing separator, or "." when it cannot be found.
std::wstring ProgramDirectory() {
    std::vector<wchar_t> path(32768);
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // GetModuleFileNameW returns 0 on failure and the buffer size when the path was cut, so a
    // length equal to the size is no usable path.
    if (length == 0 || length >= path.size()) {
        return L".";
    }
    std::wstring full(path.data(), length);
    const size_t slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : full.substr(0, slash);
}

// Tries the library from the options alone, or else the two places relative to the program. The
// first that loads wins; tried collects a line for each one that does not, for the message when
// none loads.
HMODULE OpenLibrary(const HostOptions& options, std::string& tried) {
    std::vector<std::wstring> candidates;
    if (!options.library.empty()) {
        candidates.push_back(options.library);
    } else {
        const std::wstring dir = ProgramDirectory();
        candidates = {dir + L"\\Kavo3Home.dll", dir + L"\\..\\..\\kavo3home\\Kavo3Home.dll"};
    }
    for (const std::wstring& candidate : candidates) {
        // Checked first so that an absent file is reported as not found and not as a loader error.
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

template <typename T> bool Resolve(HMODULE library, const char* name, T& out) {
    // The step through void* avoids compiler warnings about casting between unrelated function
    // types.
    out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    if (out == nullptr) {
        std::fprintf(stderr, "kavo-host: the library has no export %s\n", name);
        return false;
    }
    return true;
}

// Only the exports in KavoExports are needed, as Windows itself provides the window functions. The
// generic lambda lets each field keep its own pointer type.
bool ResolveAll(HMODULE library, Exports& e) {
    return kavotools::ResolveExports(
        e, [library](const char* name, auto& out) { return Resolve(library, name, out); });
}

// Meant to be called once per process: a second call would fail to register the same class name
// and return null. The caller can read the cause from GetLastError.
HWND CreateMessageWindow() {
    WNDCLASSEXW windowClass{};
    // RegisterClassExW rejects the structure unless cbSize is set; the fields not named here stay
    // zero.
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &HostWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassExW(&windowClass) == 0) {
        return nullptr;
    }
    // HWND_MESSAGE as parent makes a window that is never shown and gets no broadcasts, only
    // messages sent or posted to it.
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
        args.push_back(argv[i]);
    }
    HostOptions options;
    if (const std::optional<int> status = HandleArguments(args, options)) {
        return *status;
    }

    std::string tried;
    HMODULE library = OpenLibrary(options, tried);
    if (library == nullptr) {
        return LibraryNotLoaded(tried);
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

    // The loop runs on this thread because a window's messages are delivered only to the thread
    // that created it. No callback is passed last, where the Linux program passes one that sets
    // its timeout flag, so status is returned unchanged.
    const int status = RunDownload(
        exports, window, options, g_tracker,
        [] {
            MSG message;
            // The comparison with 0 also ends the loop on -1, which GetMessageW returns on an
            // error.
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        },
        nullptr);
    // DestroyWindow works only on the thread that created the window, which is this one.
    DestroyWindow(window);
    // The library stays loaded: the worker thread may still be leaving its last call.
    return status;
}
