// The budget clock (portable: only portable code may live here).
// Scales budgets and time-outs by env KAVO3HOME_TIME_SCALE.
#include "platform/clock.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "kavo_win32_base.h"

namespace {

uint32_t ReadScale() {
    const char* text = std::getenv("KAVO3HOME_TIME_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1;
    }
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= 1.0)) {
        return 1;
    }
    if (value > 1000000.0) {
        value = 1000000.0;
    }
    return static_cast<uint32_t>(value);
}

} // namespace

uint32_t KavoTimeScale() {
    static const uint32_t scale = ReadScale();
    return scale;
}

uint32_t KavoBudgetMs(uint32_t milliseconds) {
    if (milliseconds == 0) {
        return 0;
    }
    uint32_t scaled = milliseconds / KavoTimeScale();
    return scaled == 0 ? 1 : scaled;
}

int32_t KavoBudgetSeconds(int32_t seconds) {
    if (seconds <= 0) {
        return seconds;
    }
    int32_t scaled = seconds / static_cast<int32_t>(KavoTimeScale());
    return scaled == 0 ? 1 : scaled;
}

void KavoSleepBudgetMs(uint32_t milliseconds) {
    Sleep(KavoBudgetMs(milliseconds));
}

CKavoPacingPause::CKavoPacingPause(uint32_t milliseconds)
    : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}

void CKavoPacingPause::Finish() const {
    // sleep_until returns early only on a signal; the loop keeps the full pause.
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_until(end);
    }
}
