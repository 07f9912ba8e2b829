// HostLibrary on Windows: LoadLibraryW of Kavo3Home.dll and a message-only user32 window.
#include "host_library.h"

#include "text.h"

namespace kavoflash {

namespace {

constexpr const wchar_t* kLibraryName = L"Kavo3Home.dll";
// Kept from the handler: Procedure tests for this number before it forwards anything, so a message
// the handler should see must not use it.
constexpr UINT kQuitMessage = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"KavoFlashHostWindow";

// Windows queues a window's messages to the thread that created it, so RunUntilQuit must run on
// the thread that constructed the object.
class Win32Window final : public HostWindow {
public:
    explicit Win32Window(Handler handler) : handler_(std::move(handler)) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Win32Window::Procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        RegisterClassW(&wc); // a second registration fails harmlessly
        hwnd_ = CreateWindowExW(0, kWindowClass, L"kavo-flash", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, wc.hInstance, nullptr);
        // The pointer is stored only once the window exists; messages sent during creation find no
        // object and take the default path in Procedure.
        if (hwnd_ != nullptr)
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Win32Window() override {
        if (hwnd_ != nullptr)
            DestroyWindow(hwnd_);
    }
    bool Ok() const { return hwnd_ != nullptr; }
    HWND Handle() const override { return hwnd_; }

    void RunUntilQuit() override {
        MSG msg;
        // GetMessageW returns 0 for WM_QUIT and -1 on an error; the > 0 test ends the loop on
        // both.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Posts to the window instead of calling PostQuitMessage here, which would act on the calling
    // thread's queue: this way another thread can end the loop.
    void Quit() override { PostMessageW(hwnd_, kQuitMessage, 0, 0); }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == kQuitMessage) {
            PostQuitMessage(0);
            return 0;
        }
        // Standard window messages lie below WM_USER and go to DefWindowProcW; the rest reach the
        // handler with wParam as a text pointer and lParam as a number. The handler runs inside
        // the dispatch, so a slow one holds up the loop.
        if (self != nullptr && message >= WM_USER) {
            self->handler_(message, reinterpret_cast<const wchar_t*>(wParam),
                           static_cast<int64_t>(lParam));
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    Handler handler_;
    HWND hwnd_ = nullptr;
};

// Leaves `out` null and appends the name when the export is missing, which builds a list such as
// "A, B".
template <typename T> void Resolve(HMODULE module, const char* name, T& out, std::string& missing) {
    out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (out == nullptr)
        missing += std::string(missing.empty() ? "" : ", ") + name;
}

class Win32Library final : public HostLibrary {
public:
    Win32Library(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}

    // Must succeed before Exports() is used; Load hands out the library only then.
    bool ResolveAll(std::string& error) {
        std::string missing;
        // Every name is tried so that the error lists all missing ones.
        kavotools::ResolveExports(exports_, [&](const char* name, auto& out) {
            Resolve(module_, name, out, missing);
            return true;
        });
        if (!missing.empty()) {
            error = path_ + " lacks " + missing;
            return false;
        }
        return true;
    }
    const KavoExports& Exports() const override { return exports_; }
    const std::string& Path() const override { return path_; }
    std::unique_ptr<HostWindow> MakeWindow(HostWindow::Handler handler,
                                           std::string& error) override {
        auto window = std::make_unique<Win32Window>(std::move(handler));
        if (!window->Ok()) {
            error = "could not create the message window";
            return nullptr;
        }
        return window;
    }

private:
    HMODULE module_;
    std::string path_;
    KavoExports exports_;
};

} // namespace

std::string ProgramDirectory() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    // 0 is a failure, and a result of MAX_PATH means the path was cut; a cut path could name a
    // wrong directory.
    if (n == 0 || n >= MAX_PATH)
        return {};
    std::wstring path(buf, n);
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : WideToUtf8(path.substr(0, slash));
}

// Beside the program comes first, then kavo3home two levels up. Both start from the program's
// directory, not the working directory, and the list is empty when that directory is unknown.
std::vector<std::string> HostLibrary::DefaultCandidates() {
    std::vector<std::string> out;
    std::string dir = ProgramDirectory();
    if (!dir.empty()) {
        out.push_back(dir + "\\" + WideToUtf8(kLibraryName));
        out.push_back(dir + "\\..\\..\\kavo3home\\" + WideToUtf8(kLibraryName));
    }
    return out;
}

std::unique_ptr<HostLibrary> HostLibrary::Load(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryW(Utf8ToWide(path).c_str());
    if (module == nullptr) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto lib = std::make_unique<Win32Library>(module, path);
    if (!lib->ResolveAll(error))
        return nullptr;
    return lib;
}

} // namespace kavoflash
