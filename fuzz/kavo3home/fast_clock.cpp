// The session target's clock: the library's Sleep, tick count and calendar time for a phone that
// answers from memory. The pacing pauses a real phone needs (half a second after the port opens,
// milliseconds around every read and write) are a hundredth as long here, so that a run takes
// milliseconds; budgets and time-outs are scaled by KAVO3HOME_TIME_SCALE as everywhere. These
// definitions take the place of the platform's time functions in this one program.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "kavo_win32_base.h"

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(milliseconds) * 10));
}

DWORD GetTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return DWORD(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

__time64_t _time64(__time64_t* result) {
    const __time64_t now = __time64_t(std::time(nullptr));
    if (result != nullptr)
        *result = now;
    return now;
}

double _difftime64(__time64_t later, __time64_t earlier) {
    return double(later - earlier);
}
