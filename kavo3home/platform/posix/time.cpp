// Linux: Sleep and the tick count on the steady clock, and the runtime's 64-bit calendar time.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "kavo_win32_base.h"

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<DWORD>(static_cast<uint64_t>(ms));
}

__time64_t _time64(__time64_t* result) {
    __time64_t now = static_cast<__time64_t>(std::time(nullptr));
    if (result != nullptr) {
        *result = now;
    }
    return now;
}

double _difftime64(__time64_t later, __time64_t earlier) {
    return static_cast<double>(later - earlier);
}
