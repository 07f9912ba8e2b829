// What the Kavo3Home fuzz targets share: a host window that records every message and checks
// each text's bound, files in a private scratch folder, and the checks whose failure is a
// finding (they abort, so libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_api.h"

namespace kavofuzz {

// A broken rule: prints what broke and aborts.
[[noreturn]] void Fail(const char* what);
inline void Require(bool holds, const char* what) {
    if (!holds)
        Fail(what);
}

struct Message {
    UINT id;
    std::wstring text;
    LPARAM lParam;
};

// A message window owned by the calling thread: the engine's reports, sent from the same
// thread, run the procedure at once. Every text must end within the host text's 128 units.
class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    HWND Handle() const { return window_; }
    const std::vector<Message>& Messages() const { return messages_; }
    std::vector<Message> WithId(UINT id) const;
    void Clear() { messages_.clear(); }

private:
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND window_ = nullptr;
    std::vector<Message> messages_;
};

// A folder of its own under the temporary directory, removed at exit.
class Scratch {
public:
    static Scratch& Get();
    // Writes bytes to the file name in the folder (replacing it); its path.
    std::string Write(const std::string& name, const uint8_t* data, size_t size);
    const std::string& Path() const { return dir_; }

private:
    Scratch();
    ~Scratch();
    std::string dir_;
};

// UTF-8 to the library's wide text.
std::wstring Widen(const std::string& text);

// The rule every step list and every analysis keeps: a step that failed told the host why.
void RequireErrorOnFailure(bool ok, const Host& host);

} // namespace kavofuzz
