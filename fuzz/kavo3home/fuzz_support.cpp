// Host double, scratch files and checks of the Kavo3Home fuzz targets.
#include "fuzz_support.h"

#include <stdlib.h>
#include <wchar.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/download_engine.h"
#include "kavo3home_window.h"

namespace kavofuzz {

// abort runs no static destructors, so the scratch folder and its last files stay on disk after a
// broken rule.
void Fail(const char* what) {
    std::fprintf(stderr, "kavo3home fuzz: broken rule: %s\n", what);
    std::fflush(stderr);
    abort();
}

Host::Host() {
    // Procedure gets this pointer back as the window's user data, so the Host must stay at one
    // address; its copying is deleted.
    window_ = KavoWnd_Create(&Host::Procedure, this);
    Require(window_ != nullptr, "no message window");
}

Host::~Host() {
    KavoWnd_Destroy(window_);
}

LRESULT Host::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Host*>(KavoWnd_GetUserData(window));
    const auto* text = reinterpret_cast<const WCHAR*>(wParam);
    // Must come before the copy below, which reads up to the NUL. wcsnlen stops at the bound, so
    // 127 characters pass and 128 without a NUL fail.
    if (text != nullptr)
        Require(wcsnlen(text, KAVO_TEXT_UNITS) < size_t(KAVO_TEXT_UNITS),
                "a host text fills 128 units without its terminating NUL");
    self->messages_.push_back(
        {message, text != nullptr ? std::wstring(text) : std::wstring(), lParam});
    return 0;
}

// Copies in order of arrival, so back() is the latest message with that id.
std::vector<Message> Host::WithId(UINT id) const {
    std::vector<Message> out;
    for (const Message& m : messages_)
        if (m.id == id)
            out.push_back(m);
    return out;
}

Scratch& Scratch::Get() {
    static Scratch scratch;
    return scratch;
}

Scratch::Scratch() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kavo-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern holds the real name only afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        Fail("no scratch folder");
    dir_ = pattern;
}

Scratch::~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Scratch::Write(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // Closing flushes, so the check below also catches a late write error.
    out.close();
    Require(bool(out), "cannot write a scratch file");
    return path;
}

std::wstring Widen(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    // Length -1 converts the NUL too, and n counts it: "ab" gives 3, cut to 2.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), int(wide.size()));
    Require(n > 0, "a scratch path does not convert");
    wide.resize(size_t(n - 1));
    return wide;
}

// Checks one direction only: an error reported by a successful run passes here.
void RequireErrorOnFailure(bool ok, const Host& host) {
    if (!ok)
        Require(!host.WithId(DLMSG_ERROR).empty(), "a failed run carries no DLMSG_ERROR");
}

} // namespace kavofuzz
