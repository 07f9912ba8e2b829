// HostLibrary on Linux: dlopen of libkavo3home.so and its message-window API.
#include "host_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#ifndef KAVO_FLASH_BUILD_LIBDIR
// Taken relative to the program's directory, not the current one. A build may define its own
// value, which must be a string literal because DefaultCandidates joins it to its neighbours at
// compile time.
#define KAVO_FLASH_BUILD_LIBDIR "../../kavo3home"
#endif
#ifndef KAVO_FLASH_INSTALL_LIBDIR
#define KAVO_FLASH_INSTALL_LIBDIR "../lib"
#endif

namespace kavoflash {

namespace {

constexpr const char* kLibraryName = "libkavo3home.so";

// decltype takes the function types from the declarations without calling or linking to the
// functions. The pointers stay null until ResolveAll fills them.
struct WindowApi {
    decltype(&KavoWnd_Create) create = nullptr;
    decltype(&KavoWnd_RunLoop) runLoop = nullptr;
    decltype(&KavoWnd_Quit) quit = nullptr;
    decltype(&KavoWnd_Destroy) destroy = nullptr;
    decltype(&KavoWnd_GetUserData) getUserData = nullptr;
};

// Joins the library's C window calls to a C++ handler. The window carries the object's address as
// its user data, and Procedure finds the object again through it, so the object must keep its
// address as long as the window exists.
class PosixWindow final : public HostWindow {
public:
    // The window is created in the body, after api_ and handler_ are set, so a message can find
    // the handler ready.
    PosixWindow(const WindowApi& api, Handler handler) : api_(api), handler_(std::move(handler)) {
        hwnd_ = api_.create(&PosixWindow::Procedure, this);
    }
    ~PosixWindow() override {
        // Releases any sender still waiting; later messages to the handle are dropped.
        if (hwnd_ != nullptr)
            api_.destroy(hwnd_);
    }
    // The constructor reports no failure itself; MakeWindow asks here before it hands the window
    // out.
    bool Ok() const { return hwnd_ != nullptr; }
    HWND Handle() const override { return hwnd_; }
    void RunUntilQuit() override { api_.runLoop(hwnd_); }
    void Quit() override { api_.quit(hwnd_); }

private:
    // Static, because the library calls it through a plain function pointer. wParam is passed on
    // as a text pointer and is not copied here. A handle without user data is ignored, and the
    // answer is 0 either way.
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<PosixWindow*>(self_lookup(window));
        if (self != nullptr)
            self->handler_(message, reinterpret_cast<const wchar_t*>(wParam),
                           static_cast<int64_t>(lParam));
        return 0;
    }
    // The user data is looked up through the library, so a stale handle finds nothing.
    static void* self_lookup(HWND window);

    WindowApi api_;
    Handler handler_;
    HWND hwnd_ = nullptr;
};

// Procedure receives a handle and no object, so the lookup function has to be reachable from a
// global.
WindowApi g_windowApi; // set once by the first successful Load, before any window exists

void* PosixWindow::self_lookup(HWND window) {
    return g_windowApi.getUserData(window);
}

// Adds each name not found to missing, separated by commas, as in "KavoWnd_Create, KavoWnd_Quit".
template <typename T> bool Resolve(void* handle, const char* name, T& out, std::string& missing) {
    out = reinterpret_cast<T>(dlsym(handle, name));
    if (out == nullptr)
        missing += std::string(missing.empty() ? "" : ", ") + name;
    return out != nullptr;
}

class PosixLibrary final : public HostLibrary {
public:
    PosixLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    bool ResolveAll(std::string& error) {
        std::string missing;
        // Every name is tried so that the error lists all missing ones.
        kavotools::ResolveExports(exports_, [&](const char* name, auto& out) {
            // True is returned for a missing name as well; the failure is kept in missing and
            // judged once below.
            Resolve(handle_, name, out, missing);
            return true;
        });
        Resolve(handle_, "KavoWnd_Create", window_.create, missing);
        Resolve(handle_, "KavoWnd_RunLoop", window_.runLoop, missing);
        Resolve(handle_, "KavoWnd_Quit", window_.quit, missing);
        Resolve(handle_, "KavoWnd_Destroy", window_.destroy, missing);
        Resolve(handle_, "KavoWnd_GetUserData", window_.getUserData, missing);
        if (!missing.empty()) {
            error = path_ + " lacks " + missing;
            return false;
        }
        // Published after the check, so Procedure cannot meet a table with null entries.
        g_windowApi = window_;
        // Show the file that was really loaded (the search may have gone through the system's
        // library path or a relative build-tree path).
        Dl_info info{};
        char resolved[PATH_MAX];
        // Asks the loader which file holds the address of a resolved export. A bare
        // libkavo3home.so thus becomes an absolute path; if a step fails, path_ keeps the name
        // given to Load.
        if (dladdr(reinterpret_cast<void*>(exports_.create), &info) != 0 &&
            info.dli_fname != nullptr && realpath(info.dli_fname, resolved) != nullptr)
            path_ = resolved;
        return true;
    }

    const KavoExports& Exports() const override { return exports_; }
    const std::string& Path() const override { return path_; }

    std::unique_ptr<HostWindow> MakeWindow(HostWindow::Handler handler,
                                           std::string& error) override {
        auto window = std::make_unique<PosixWindow>(window_, std::move(handler));
        if (!window->Ok()) {
            error = "the library could not create a message window";
            return nullptr;
        }
        return window;
    }

private:
    void* handle_;
    std::string path_;
    KavoExports exports_;
    WindowApi window_;
};

} // namespace

// Empty when the link cannot be read. readlink writes no terminator, so the length comes from n.
// For /opt/tool/bin/kavo-flash the result is /opt/tool/bin.
std::string ProgramDirectory() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Order matters if the candidates are tried in turn: beside the program, the build tree, the
// install tree, then the bare name. Having no slash, that last one makes dlopen search the
// system's library paths.
std::vector<std::string> HostLibrary::DefaultCandidates() {
    std::vector<std::string> out;
    std::string dir = ProgramDirectory();
    if (!dir.empty()) {
        out.push_back(dir + "/" + kLibraryName);
        out.push_back(dir + "/" KAVO_FLASH_BUILD_LIBDIR "/" + kLibraryName);
        out.push_back(dir + "/" KAVO_FLASH_INSTALL_LIBDIR "/" + kLibraryName);
    }
    out.push_back(kLibraryName);
    return out;
}

std::unique_ptr<HostLibrary> HostLibrary::Load(const std::string& path, std::string& error) {
    // RTLD_LOCAL: the library's symbols never stand in for the tool's own.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error = why != nullptr ? why : ("cannot load " + path);
        return nullptr;
    }
    auto lib = std::make_unique<PosixLibrary>(handle, path);
    if (!lib->ResolveAll(error))
        return nullptr;
    return lib;
}

} // namespace kavoflash
