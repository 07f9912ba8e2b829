// The download library as kavo-flash loads it at run time (portable interface).
// The eight exports, and a message window for the host. One implementation per platform
// (posix/host_library.cpp dlopens libkavo3home.so, win32/host_library.cpp loads Kavo3Home.dll);
// only portable code may live in this header.
#pragma once

#include "kavo3home.h"
#include "kavo_exports.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavoflash {

using kavotools::KavoExports;

// A window that receives the library's messages on the thread that created it.
class HostWindow {
public:
    // Runs on the window's thread for every message; text is wParam's wide text (may be null).
    using Handler = std::function<void(unsigned msg, const wchar_t* text, int64_t lParam)>;

    virtual ~HostWindow() = default;
    virtual HWND Handle() const = 0;
    // Dispatches messages until Quit.
    virtual void RunUntilQuit() = 0;
    // Makes RunUntilQuit return; safe from any thread, also before the loop runs.
    virtual void Quit() = 0;
};

class HostLibrary {
public:
    // Loads the library file at `path` and resolves what the tool needs. The library is never
    // unloaded: a worker thread may still be leaving its code when the tool ends.
    static std::unique_ptr<HostLibrary> Load(const std::string& path, std::string& error);

    // The places searched when no --library is given, in order: beside the program, the build
    // tree, the install tree's library folder, then the system's own search (a bare name).
    static std::vector<std::string> DefaultCandidates();

    virtual ~HostLibrary() = default;
    virtual const KavoExports& Exports() const = 0;
    virtual const std::string& Path() const = 0;
    virtual std::unique_ptr<HostWindow> MakeWindow(HostWindow::Handler handler,
                                                   std::string& error) = 0;
};

// Directory of the running program (UTF-8), without a trailing separator; empty if unknown.
std::string ProgramDirectory();

} // namespace kavoflash
