// The station: every phone that appears in the serial-port map is flashed by a worker process
// of its own (a kavo-flash run with --port and --json, so each library instance sees a private
// map of one phone), shown as one row per phone, and summed up at the end. This header is
// portable; the process machinery is platform code (posix/station_host.cpp; Windows refuses).
#pragma once

#include "flash_run.h"
#include "renderer.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kavoflash {

struct StationRequest {
    FlashRequest request;
    std::string library; // the --library every worker loads; empty: its own search
    bool json = false;
    HumanStyle style;
    int count = 0; // 0: until Ctrl-C; else end once this many phones are done
};

// Runs the station and returns its exit code; `renderer` reports what stops it from starting.
int RunStation(const StationRequest& request, Renderer& renderer);

// A value of a one-line JSON object as the workers write them. Arrays and objects are kept
// as their text.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Other };
    Kind kind = Kind::Null;
    std::string text; // String: the decoded text; Number and Other: as written
    double number = 0;
    bool boolean = false;
};
using JsonObject = std::map<std::string, JsonValue>;
// The members of one JSON object; false when the line is no complete object.
bool ParseJsonObject(std::string_view line, JsonObject& out);
// The line with "port":<port> after its first member (its "event").
std::string WithPortField(const std::string& line, const std::string& port);

struct PhoneRow {
    enum class State { Running, Ok, Failed, Interrupted };
    std::string com; // the COM name of the system's map, e.g. "COM7"
    std::string tty;
    std::string stage = "waiting";
    uint64_t bytes = 0;
    uint64_t total = 0;
    double rateBps = 0;
    State state = State::Running;
    int exitCode = 0;
    std::string message; // the result's words (or what the phone was left in)
    std::string detail;
    int64_t startMs = 0;
    int64_t endMs = 0;
    bool sawResult = false;
    std::vector<std::string> stderrLines; // what the worker wrote on its standard error
};

// The station's view of its phones and everything it shows: rows redrawn in place on a
// terminal, plain lines otherwise, or one JSON stream with a "port" field on every line.
class StationBoard {
public:
    StationBoard(std::ostream& out, bool json, HumanStyle style, int columns);

    // A line of the station's own (it goes above the rows on a terminal).
    void Message(const std::string& text, int64_t nowMs);
    size_t Join(const std::string& com, const std::string& tty, int64_t nowMs);
    void WorkerLine(size_t phone, const std::string& line, int64_t nowMs);
    void WorkerStderr(size_t phone, const std::string& line, int64_t nowMs);
    // `status`: the worker's exit code, or 128 + the signal that ended it.
    void WorkerExit(size_t phone, int status, int64_t nowMs);
    // Ctrl-C: `interrupt` false: no new phones, the running ones finish; true: they are
    // interrupted.
    void Stopping(bool interrupt, int64_t nowMs);
    // Periodic redraw (terminal) or progress lines (plain output).
    void Tick(int64_t nowMs);
    void SetColumns(int columns);
    void Summary(bool interrupted, int64_t nowMs);

    // 130 when interrupted; 3 when no phone was flashed; 0 when every phone succeeded; else the
    // exit code of the first phone that failed.
    int ExitCode(bool interrupted) const;
    size_t Running() const;
    size_t Done() const { return rows_.size() - Running(); }
    const std::vector<PhoneRow>& Rows() const { return rows_; }

    // One row of the table as shown, cut to `columns`.
    static std::string FormatRow(const PhoneRow& row, int columns);

private:
    void Emit(const std::string& line);
    void Redraw();
    void ClearBlock();
    std::string TimeField(int64_t nowMs) const;

    std::ostream& out_;
    bool json_;
    HumanStyle style_;
    int columns_;
    int64_t startMs_ = -1;
    std::vector<PhoneRow> rows_;
    std::vector<int64_t> lastLineMs_; // plain output: the last progress line of each row
    size_t blockLines_ = 0;           // terminal: rows drawn below the messages
    int64_t lastRedrawMs_ = 0;
    bool dirty_ = false;
};

} // namespace kavoflash
