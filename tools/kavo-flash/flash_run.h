// One flashing run over the library's exports: options in the documented calling order, the
// message window, the monitor and a renderer; Ctrl-C reporting. Portable code only.
#pragma once

#include "flash_monitor.h"
#include "host_library.h"
#include "renderer.h"

#include <array>
#include <cstdint>
#include <string>

namespace kavoflash {

struct FlashRequest {
    std::array<std::string, 4> packages; // slots 0 to 3; empty: not passed (null argument)
    std::string pitPath;                 // empty: Kavo_SetPitPath is not called
    bool repartition = false;
    int32_t transferParamA = 0;
    int32_t transferParamB = 0;
    std::string portHint;  // shown while waiting (the --port tty), may be empty
    std::string portGiven; // the --port value as the user gave it, may be empty
};

// After this much silence from the library the run says what it waits for (and again now and
// then while the silence lasts).
inline constexpr int64_t kQuietNoticeMs = 3000;

// The port search budget as the library counts it: 600 s divided by KAVO3HOME_TIME_SCALE.
double PortSearchSeconds(const std::string& timeScaleEnv);
// KAVO3HOME_TIME_SCALE as the library reads it: a whole number of at least 1.
double TimeScale(const std::string& timeScaleEnv);

// Runs the download and returns the exit code. The renderer gets everything to show.
int RunFlash(const FlashRequest& request, HostLibrary& library, Renderer& renderer);

// Called from the interrupt thread: tells the renderer where the run was and what that means
// for the phone. Safe at any moment, also when no run is active.
void ReportInterrupt(Renderer& renderer);

int64_t NowMs();

} // namespace kavoflash
