// Renderers of a flashing run: the human form (a terminal with an in-place progress bar, or
// plain periodic lines for logs and IDE consoles) and the JSON form (one event a line).
// Portable code only; time comes in as milliseconds so the output is reproducible.
#pragma once

#include "flash_monitor.h"

#include <cstdint>
#include <functional>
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
    // `portHint` is the human form ("/dev/ttyACM0 as COM1"), `portGiven` what the user gave.
    virtual void WaitingForPort(double budgetSeconds, const std::string& portHint,
                                const std::string& portGiven) = 0;
    virtual void OnEvent(const Event& event, const FlashMonitor& monitor, int64_t nowMs) = 0;
    // No message for a while: what the run waits for, for how long already and for how long
    // at most (wait.limitSeconds from the latest message; negative: no known limit).
    virtual void Waiting(const Wait& wait, double waitedSeconds, const FlashMonitor& monitor,
                         int64_t nowMs) = 0;
    // Every message as the library sent it (verbose output); `text` is its UTF-8 form.
    virtual void Message(unsigned msg, const std::string& text, int64_t lParam, int64_t nowMs) = 0;
    // A line of the tool itself before the run (the package check ahead of the port search).
    virtual void ToolNote(const std::string& stage, const std::string& text) = 0;
    // The terminal was resized: redraw what stands in place.
    virtual void Resized(const FlashMonitor& monitor) = 0;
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

enum class Verbosity {
    Quiet,   // the verdict line, or the error on standard error
    Normal,  // stages, notes, files, progress, waits, the summary
    Verbose, // also every library message with its time
};

struct HumanStyle {
    bool terminal = false; // redraw the progress bar in place
    bool color = false;    // ANSI colours
    int redrawMs = 200;    // terminal: at most five redraws a second
    int lineMs = 2000;     // not a terminal: one progress line every two seconds at most
    Verbosity verbosity = Verbosity::Normal;
    // Terminal: the width in columns, asked at every redraw (0 or none: 80). The bar and its
    // labels are cut to one column less, so a line never wraps.
    std::function<int()> columns;
    int64_t startMs = 0; // time zero of verbose message times
};

std::unique_ptr<Renderer> MakeHumanRenderer(std::ostream& out, std::ostream& err, HumanStyle style);
// `clock` gives the time of events that carry none (begin, the wait for the port, a tool
// error); none: the steady clock, as NowMs() of the run.
std::unique_ptr<Renderer> MakeJsonRenderer(std::ostream& out, int64_t startMs,
                                           std::function<int64_t()> clock = {},
                                           bool verbose = false);

// What one redraw of the progress bar shows.
struct ProgressFigures {
    uint64_t sent = 0;
    uint64_t total = 0;
    double rate = 0;         // bytes per second, 0: not known yet
    double secondsLeft = -1; // negative: not known
    std::string label;       // as the library sent it (made printable here)
};
// The bar for a terminal of `columns` columns, at most columns - 1 wide (colour codes do not
// count). Figures keep their widths from redraw to redraw. As the width shrinks it gives up,
// in this order: bar length, the rate, the byte counts, the time left, the bar, the label (at
// least 8 columns of it, else none); the percentage stays. A label that does not fit is cut.
std::string ProgressBarLine(const ProgressFigures& f, int columns, bool color);

// Colour only on a terminal, and never when NO_COLOR is set to a non-empty value.
bool WantColor(bool isTerminal, const char* noColorEnv);

// The one-line verdict of a successful run, in the style of dd:
// "12582912 bytes (12.6 MB, 12.0 MiB) written, 3 files, 4.2 s, 3.0 MB/s".
std::string VerdictLine(uint64_t bytes, size_t files, double seconds);

} // namespace kavoflash
