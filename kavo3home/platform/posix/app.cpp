// Linux: module tear-down of the framework and the message box (a line on stderr).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/framework_internal.h"
#include "platform/posix/handles.h"

namespace {

void DetachAtExit() {
    KavoJoinFrameworkThreadsAtExit();
    KavoFrameworkDetach();
}

} // namespace

void KavoScheduleDetachAtUnload() {
    // Registered after the application object's constructor ran, so it runs before its
    // destructor (at exit, or when the shared library is unloaded).
    std::atexit(&DetachAtExit);
}

int AfxMessageBox(LPCWSTR text, UINT /*type*/, UINT /*helpId*/) {
    if (text == nullptr) {
        text = L"";
    }
    int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::vector<char> narrow(static_cast<size_t>(size > 0 ? size : 1), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    }
    std::fprintf(stderr, "Kavo3Home: %s\n", narrow.data());
    std::fflush(stderr);
    return IDOK;
}
