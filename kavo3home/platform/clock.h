// The one clock helper for budgets and time-outs (portable: only portable code may live here).
// Every wait that is a budget or a time-out (the port search, the open attempts, the
// end-of-session delays) goes through here, so tests can shorten it with env
// KAVO3HOME_TIME_SCALE (a number >= 1; default 1 = the specified timing). Protocol pacing pauses
// are not budgets: they keep their values and use plain Sleep, or the pacing pause below when
// work that does not touch the line is to be done while the pause runs.
#pragma once

#include <chrono>
#include <cstdint>

// The scale, read from the environment once per process; values below 1 or unreadable give 1.
uint32_t KavoTimeScale();

// A budget in milliseconds divided by the scale; a nonzero budget never scales to 0.
uint32_t KavoBudgetMs(uint32_t milliseconds);

// A budget in whole seconds divided by the scale; a nonzero budget never scales to 0.
int32_t KavoBudgetSeconds(int32_t seconds);

// Sleeps for KavoBudgetMs(milliseconds).
void KavoSleepBudgetMs(uint32_t milliseconds);

// A pacing pause that runs while the caller works: it starts when constructed, and Finish sleeps
// whatever is left of it (nothing when the work took longer). Never scaled, never a busy wait.
class CKavoPacingPause {
public:
    explicit CKavoPacingPause(uint32_t milliseconds);
    void Finish() const;

private:
    std::chrono::steady_clock::time_point end;
};
