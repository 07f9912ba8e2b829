// Renderers of a flashing run: the human form (a terminal with an in-place progress bar, or
// plain periodic lines for logs and IDE consoles) and the JSON form (one event a line).
// Portable code only; time comes in as milliseconds so the output is reproducible.
#pragma once

#include "flash_monitor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kavoflash {

struct RunInfo {
    std::string toolVersion;
    std::string libraryPath;
    std::vector<std::string> packages; // slots 0 to 3, empty for unused
    std::string pitPath;
    bool repartition = false;
    int32_t transferParamA = 0;
    int32_t transferParamB = 0;
};

class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void Begin(const RunInfo& info) = 0;
    virtual void WaitingForPort(double budgetSeconds, const std::string& portHint) = 0;
    virtual void OnEvent(const Event& event, const FlashMonitor& monitor, int64_t nowMs) = 0;
    // The end of the run: `failure` is nullopt on success; `exitCode` is what the tool returns.
    virtual void End(const std::optional<Failure>& failure, const FlashMonitor& monitor,
                     int64_t nowMs) = 0;
    // Ctrl-C: `phoneState` says what state the phone was left in.
    virtual void Interrupted(const RunState& state, const std::string& phoneState,
                             int64_t nowMs) = 0;
    // A problem of the tool itself (before or around the run).
    virtual void ToolError(int exitCode, const std::string& headline,
                           const std::string& detail) = 0;
};

struct HumanStyle {
    bool terminal = false; // redraw the progress bar in place
    bool color = false;    // ANSI colours
    int redrawMs = 200;    // terminal: at most five redraws a second
    int lineMs = 2000;     // not a terminal: one progress line every two seconds at most
};

std::unique_ptr<Renderer> MakeHumanRenderer(std::ostream& out, std::ostream& err, HumanStyle style);
std::unique_ptr<Renderer> MakeJsonRenderer(std::ostream& out, int64_t startMs);

// Colour only on a terminal, and never when NO_COLOR is set to a non-empty value.
bool WantColor(bool isTerminal, const char* noColorEnv);

// The one-line verdict of a successful run, in the style of dd:
// "12582912 bytes (12.6 MB, 12.0 MiB) written, 3 files, 4.2 s, 3.0 MB/s".
std::string VerdictLine(uint64_t bytes, size_t files, double seconds);

} // namespace kavoflash
