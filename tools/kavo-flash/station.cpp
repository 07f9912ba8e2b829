// The station's board: what the workers report, as rows, plain lines or one JSON stream, and
// the summary at the end. Portable code only.
#include "station.h"

#include "flash_monitor.h"
#include "text.h"
#include "utf8.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kavoflash {

namespace {

// Keeps one row per phone, updates it from what that phone's worker reports, and writes the result
// as redrawn terminal rows, plain lines or a JSON stream. A small JSON reader, whose helpers
// advance a shared index through the line, feeds WorkerLine, which changes the row and then
// decides what to print. Join must come first for a phone, because the index it returns is what
// the Worker methods take. The result line gives a provisional verdict and WorkerExit settles it
// against the process status. Summary and ExitCode then read the rows. Times are milliseconds
// passed in by the caller.
void SkipSpace(std::string_view s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
}

// Returns the digit's value, or -1 for a character that is no hex digit. Setting bit 0x20 folds
// upper case to lower, so 'C' and 'c' both give 12.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return -1;
}

// Expects s[i] at the opening quote and leaves i just past the closing one. The decoded text is
// appended to out, which is not cleared, so callers pass an empty string. On false, i and out may
// already have moved on.
bool ParseString(std::string_view s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, and reading on would run past
        // the view.
        if (i >= s.size())
            return false;
        char e = s[i++];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'u': {
            // All four digits must be there before the loop indexes them; a shorter tail fails the
            // whole string.
            if (i + 4 > s.size())
                return false;
            unsigned cp = 0;
            for (int k = 0; k < 4; ++k) {
                int d = HexDigit(s[i + static_cast<size_t>(k)]);
                if (d < 0)
                    return false;
                cp = cp * 16 + static_cast<unsigned>(d);
            }
            i += 4;
            // A surrogate pair becomes one code point; a lone half stays U+FFFD.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' &&
                s[i + 1] == 'u') {
                unsigned lo = 0;
                bool ok = true;
                for (int k = 0; k < 4; ++k) {
                    int d = HexDigit(s[i + 2 + static_cast<size_t>(k)]);
                    ok = ok && d >= 0;
                    // A bad digit counts as 0 here to keep -1 out of the unsigned sum; ok already
                    // records that the value must not be used.
                    lo = lo * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
                }
                // If the second escape is no low half, i stays in front of it and the next round
                // of the loop decodes it on its own.
                if (ok && lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
            }
            kavotools::AppendUtf8(out, static_cast<char32_t>(cp));
            break;
        }
        default:
            out += e;
            break; // \" \\ \/
        }
    }
    if (i >= s.size())
        return false;
    ++i;
    return true;
}

// Skips a nested array or object, strings inside included.
bool SkipNested(std::string_view s, size_t& i) {
    // One counter serves both kinds of bracket. It reaches 0 at the bracket that closes the first
    // one, so i must start on an opening bracket.
    int depth = 0;
    while (i < s.size()) {
        char c = s[i];
        // Strings are stepped over as a whole so that a bracket inside one is not counted: in
        // ["a","b]"] the ] after b leaves the depth at 1.
        if (c == '"') {
            std::string ignored;
            if (!ParseString(s, i, ignored))
                return false;
            continue;
        }
        ++i;
        if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            if (--depth == 0)
                return true;
        }
    }
    return false;
}

// Chooses the kind of value by its first character and leaves i just past it. What follows is not
// looked at here: for "truex" this succeeds after "true", and ParseJsonObject then fails on the x.
bool ParseValue(std::string_view s, size_t& i, JsonValue& v) {
    SkipSpace(s, i);
    if (i >= s.size())
        return false;
    const size_t start = i;
    char c = s[i];
    if (c == '"') {
        v.kind = JsonValue::Kind::String;
        return ParseString(s, i, v.text);
    }
    if (c == '[' || c == '{') {
        v.kind = JsonValue::Kind::Other;
        if (!SkipNested(s, i))
            return false;
        v.text = std::string(s.substr(start, i - start));
        return true;
    }
    // substr shortens its result at the end of the view, so a cut-off word such as "tru" simply
    // compares unequal.
    for (const char* word : {"true", "false", "null"}) {
        std::string_view w(word);
        if (s.substr(i, w.size()) == w) {
            i += w.size();
            v.kind = w == "null" ? JsonValue::Kind::Null : JsonValue::Kind::Bool;
            v.boolean = w == "true";
            return true;
        }
    }
    // Collects anything made of number characters without checking their order; strtod below
    // decides whether they form a number.
    while (i < s.size() && (s[i] == '-' || s[i] == '+' || s[i] == '.' || s[i] == 'e' ||
                            s[i] == 'E' || (s[i] >= '0' && s[i] <= '9')))
        ++i;
    // No character was taken, as in {"a":}, so there is no value here.
    if (i == start)
        return false;
    v.kind = JsonValue::Kind::Number;
    v.text = std::string(s.substr(start, i - start));
    char* end = nullptr;
    v.number = std::strtod(v.text.c_str(), &end);
    // strtod must have used the whole text. With "1-2" it stops at the minus sign, and the value
    // is refused.
    return end != nullptr && *end == '\0';
}

const JsonValue* Find(const JsonObject& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

// A missing member and one of another kind both give an empty string, so a null "stage" reads the
// same as no stage at all.
std::string Text(const JsonObject& o, const char* key) {
    const JsonValue* v = Find(o, key);
    return v != nullptr && v->kind == JsonValue::Kind::String ? v->text : std::string();
}

// The fallback also covers a member that is present but not a number.
double Number(const JsonObject& o, const char* key, double fallback = 0) {
    const JsonValue* v = Find(o, key);
    return v != nullptr && v->kind == JsonValue::Kind::Number ? v->number : fallback;
}

// Returns the first `columns` code points of s; zero or less means no limit. The lead byte gives
// the length of each sequence, so the cut falls in front of a lead byte. It counts code points,
// not the cells a wide character takes up.
std::string Cut(const std::string& s, int columns) {
    if (columns <= 0)
        return s;
    // Cut by code points, never inside one: the texts may hold UTF-8 from a phone.
    size_t shown = 0, i = 0;
    const size_t limit = static_cast<size_t>(columns);
    while (i < s.size()) {
        size_t len = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        if (shown + 1 > limit)
            return s.substr(0, i);
        i += len;
        ++shown;
    }
    return s;
}

// Leaves at least one space after the text, so neighbouring columns never run together: "COM7" at
// width 7 gets three spaces, while a text of 7 or more bytes gets one and pushes the rest of the
// row right. The width is counted in bytes.
std::string Pad(const std::string& s, size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

std::string ResultWord(const PhoneRow& r) {
    switch (r.state) {
    case PhoneRow::State::Running:
        return "running";
    case PhoneRow::State::Ok:
        return "OK";
    case PhoneRow::State::Failed:
        return "FAILED (exit " + std::to_string(r.exitCode) + ")";
    case PhoneRow::State::Interrupted:
        return "interrupted";
    }
    return {};
}

// Looks at the state first, so a row in state Ok is "ok" whatever its code; the other states are
// named by their exit code.
std::string StateClass(const PhoneRow& r) {
    return r.state == PhoneRow::State::Ok ? "ok" : ExitCodeName(r.exitCode);
}

// Gives 0 when the end is not after the start. That covers a phone still running, whose endMs is
// 0, and spares callers a negative time.
double Seconds(int64_t fromMs, int64_t toMs) {
    return toMs > fromMs ? static_cast<double>(toMs - fromMs) / 1000.0 : 0.0;
}

} // namespace

// Clears out first, but a failure part-way leaves the members read so far, so out is of use only
// after true. A key that appears twice keeps its last value.
bool ParseJsonObject(std::string_view line, JsonObject& out) {
    out.clear();
    size_t i = 0;
    SkipSpace(line, i);
    if (i >= line.size() || line[i] != '{')
        return false;
    ++i;
    SkipSpace(line, i);
    if (i < line.size() && line[i] == '}')
        return true;
    // Each round reads one key, colon and value. After a comma the loop expects another key, so
    // {"a":1,} fails in ParseString at the brace, and a line that ends after the comma falls out
    // of the loop to the final false.
    while (i < line.size()) {
        SkipSpace(line, i);
        std::string key;
        if (!ParseString(line, i, key))
            return false;
        SkipSpace(line, i);
        if (i >= line.size() || line[i] != ':')
            return false;
        ++i;
        JsonValue v;
        if (!ParseValue(line, i, v))
            return false;
        out[key] = v;
        SkipSpace(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}') {
            ++i;
            SkipSpace(line, i);
            // Only white space may follow the closing brace, so {"a":1} with a word behind it is
            // refused.
            return i == line.size();
        }
        return false;
    }
    return false;
}

std::string WithPortField(const std::string& line, const std::string& port) {
    const std::string field = "\"port\":" + JsonString(port);
    JsonObject check;
    // A line that does not parse is returned unchanged. The loop below ignores the parsers'
    // results and indexes the line without bounds tests, so it relies on this check.
    if (!ParseJsonObject(line, check))
        return line;
    // The members as they are written, the worker's own "port" (the hint of waiting_for_port)
    // left out: the station's names the phone.
    std::vector<std::string> members;
    size_t i = 1;
    while (true) {
        SkipSpace(line, i);
        if (line[i] == '}')
            break;
        // The slice from here to the end of the value keeps the member's own spelling, number
        // format and inner spaces; white space between members is dropped.
        const size_t start = i;
        std::string key;
        JsonValue v;
        ParseString(line, i, key);
        SkipSpace(line, i);
        ++i; // the colon
        ParseValue(line, i, v);
        if (key != "port")
            members.push_back(line.substr(start, i - start));
        SkipSpace(line, i);
        if (line[i] == ',')
            ++i;
    }
    // The field goes second, behind the first member that was kept, or first when none was.
    // {"port":"x", "event" : "stage"} with COM7 becomes {"event" : "stage","port":"COM7"}.
    members.insert(members.begin() + (members.empty() ? 0 : 1), field);
    std::string out = "{";
    for (size_t k = 0; k < members.size(); ++k)
        out += (k ? "," : "") + members[k];
    return out + "}";
}

StationBoard::StationBoard(std::ostream& out, bool json, HumanStyle style, int columns)
    : out_(out), json_(json), style_(style), columns_(columns) {}

// Seconds since startMs_, which the first Message or Join sets. A time of 1200 with a start of
// 1000 gives "t":0.200.
std::string StationBoard::TimeField(int64_t nowMs) const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"t\":%.3f", Seconds(startMs_, nowMs));
    return buf;
}

// Flushes after each line so that a reader on a pipe sees it at once rather than when a buffer
// fills.
void StationBoard::Emit(const std::string& line) {
    out_ << line << "\n";
    out_.flush();
}

// Moves the cursor up to the first row of the block but erases nothing; each line written
// afterwards clears its own. The count is reset so that a second call before the next drawing does
// not move up again.
void StationBoard::ClearBlock() {
    if (blockLines_ > 0)
        out_ << "\x1b[" << blockLines_ << "A";
    blockLines_ = 0;
}

void StationBoard::Redraw() {
    ClearBlock();
    // Rows are cut one column short of the width so that none wraps. A wrapped row would take two
    // screen lines while blockLines_ counts one, and the next move up would stop too low.
    for (const auto& r : rows_)
        out_ << "\r\x1b[K" << FormatRow(r, columns_ - 1) << "\n";
    blockLines_ = rows_.size();
    out_.flush();
    dirty_ = false;
}

void StationBoard::Message(const std::string& text, int64_t nowMs) {
    if (startMs_ < 0)
        startMs_ = nowMs;
    if (json_) {
        Emit("{\"event\":\"station_note\"," + TimeField(nowMs) + ",\"text\":" + JsonString(text) +
             "}");
        return;
    }
    if (style_.terminal) {
        // The text overwrites the block's first line and Redraw puts all the rows below it.
        // Redraw's own ClearBlock does nothing then, because the count is already 0.
        ClearBlock();
        out_ << "\r\x1b[K" << text << "\n";
        Redraw();
        return;
    }
    Emit(text);
}

size_t StationBoard::Join(const std::string& com, const std::string& tty, int64_t nowMs) {
    if (startMs_ < 0)
        startMs_ = nowMs;
    PhoneRow r;
    r.com = com;
    r.tty = tty;
    r.startMs = nowMs;
    rows_.push_back(r);
    // lastLineMs_ runs parallel to rows_, so both must grow together. Rows are never removed,
    // which keeps the returned index valid for the life of the board.
    lastLineMs_.push_back(nowMs);
    if (json_)
        Emit("{\"event\":\"phone\",\"port\":" + JsonString(com) + "," + TimeField(nowMs) +
             ",\"tty\":" + JsonString(tty) + "}");
    else if (style_.terminal)
        Redraw();
    else
        Emit(Printable(com) + " (" + Printable(tty) + "): phone joined");
    return rows_.size() - 1;
}

// Takes one line of a worker's output, with `phone` an index from Join. In JSON mode the line is
// passed on first, but the row is still updated because Summary and ExitCode are computed from it.
void StationBoard::WorkerLine(size_t phone, const std::string& line, int64_t nowMs) {
    PhoneRow& r = rows_[phone];
    JsonObject o;
    const bool parsed = ParseJsonObject(line, o);
    if (json_)
        Emit(parsed ? WithPortField(line, r.com)
                    : "{\"event\":\"worker_output\",\"port\":" + JsonString(r.com) + "," +
                          TimeField(nowMs) + ",\"text\":" + JsonString(line) + "}");
    // Text that is no JSON object is kept with the lines from standard error and leaves the
    // phone's state alone.
    if (!parsed) {
        r.stderrLines.push_back(line);
        return;
    }
    const std::string event = Text(o, "event");
    // Remembered so that the printing below can tell a change of stage from a repeat.
    const std::string oldStage = r.stage;
    if (event == "stage") {
        r.stage = Text(o, "stage");
        if (const JsonValue* total = Find(o, "total_bytes"))
            r.total = static_cast<uint64_t>(total->number);
    } else if (event == "waiting_for_port") {
        r.stage = "waiting";
    } else if (event == "progress") {
        r.bytes = static_cast<uint64_t>(Number(o, "bytes"));
        // The known total is the fallback, so a progress line without one does not wipe the size
        // the stage line gave.
        r.total = static_cast<uint64_t>(Number(o, "total", static_cast<double>(r.total)));
        r.rateBps = Number(o, "rate_bps");
    } else if (event == "result") {
        r.sawResult = true;
        const JsonValue* ok = Find(o, "ok");
        // A result without an exit code counts as kExitToolError, and one without "ok" as a
        // failure: silence is never read as success.
        r.exitCode = static_cast<int>(Number(o, "exit_code", kExitToolError));
        r.state = ok != nullptr && ok->boolean ? PhoneRow::State::Ok : PhoneRow::State::Failed;
        r.message = Text(o, "message");
        r.detail = Text(o, "detail");
        // The figures are replaced only when the result carries them; otherwise those of the last
        // progress line stand.
        if (Find(o, "bytes") != nullptr)
            r.bytes = static_cast<uint64_t>(Number(o, "bytes"));
        if (Find(o, "total_bytes") != nullptr)
            r.total = static_cast<uint64_t>(Number(o, "total_bytes"));
        if (Find(o, "throughput_bps") != nullptr)
            r.rateBps = Number(o, "throughput_bps");
        if (!Text(o, "stage").empty())
            r.stage = Text(o, "stage");
        r.stage = r.state == PhoneRow::State::Ok ? "done" : r.stage;
    } else if (event == "interrupted") {
        r.sawResult = true;
        r.state = PhoneRow::State::Interrupted;
        r.exitCode = kExitInterrupted;
        r.message = Text(o, "phone_state");
        if (!Text(o, "stage").empty())
            r.stage = Text(o, "stage");
    }
    if (json_)
        return;
    if (style_.terminal) {
        // Progress only marks the block as changed and Tick draws it later, which limits output
        // when lines come quickly. A new stage or a final event is drawn at once.
        dirty_ = true;
        if (r.stage != oldStage || event == "result" || event == "interrupted")
            Redraw();
        return;
    }
    if (event == "result" || event == "interrupted") {
        Emit(FormatRow(r, 0));
        // Restarts the interval for this row, so Tick does not print a progress line right behind
        // this one.
        lastLineMs_[phone] = nowMs;
    } else if (r.stage != oldStage) {
        Emit(FormatRow(r, 0));
        lastLineMs_[phone] = nowMs;
    }
}

void StationBoard::WorkerStderr(size_t phone, const std::string& line, int64_t nowMs) {
    PhoneRow& r = rows_[phone];
    r.stderrLines.push_back(line);
    if (json_)
        Emit("{\"event\":\"worker_stderr\",\"port\":" + JsonString(r.com) + "," + TimeField(nowMs) +
             ",\"text\":" + JsonString(line) + "}");
}

// Ends the phone: setting endMs is what takes it out of Running(). When the status agrees with the
// reported result, nothing is printed, since WorkerLine has already shown it.
void StationBoard::WorkerExit(size_t phone, int status, int64_t nowMs) {
    PhoneRow& r = rows_[phone];
    r.endMs = nowMs;
    // Entered when no result was seen or the status contradicts it, as with a reported 0 and a
    // status of 134. A row already marked interrupted keeps that state whatever the status.
    if (!r.sawResult || (status != r.exitCode && r.state != PhoneRow::State::Interrupted)) {
        // The process's own status is what counts; a worker that ended without its result
        // line (killed, crashed) failed.
        r.state = status == 0 && r.sawResult ? PhoneRow::State::Ok : PhoneRow::State::Failed;
        if (status == kExitInterrupted)
            r.state = PhoneRow::State::Interrupted;
        // Status 0 without a result line becomes kExitToolError, so a worker that said nothing
        // does not leave a failed row with code 0.
        r.exitCode = status == 0 && !r.sawResult ? kExitToolError : status;
        // The earlier message is kept inside the new one. Without a result, a status above 128 is
        // read as 128 plus a signal, so 137 names signal 9; kExitInterrupted is left out of that
        // reading.
        if (r.sawResult)
            r.message = "The worker ended with status " + std::to_string(status) +
                        " after it had reported: " + r.message;
        else
            r.message = status > 128 && status != kExitInterrupted
                            ? "The worker was ended by signal " + std::to_string(status - 128) +
                                  " before it reported a result."
                            : "The worker ended with status " + std::to_string(status) +
                                  " before it reported a result.";
        // A worker that died early wrote no result line, so the station writes one in its place.
        // After a result that was already passed on, this is a second one for the same port.
        if (json_)
            Emit("{\"event\":\"result\",\"port\":" + JsonString(r.com) + "," + TimeField(nowMs) +
                 ",\"ok\":false,\"exit_code\":" + std::to_string(r.exitCode) +
                 ",\"class\":" + JsonString(ExitCodeName(r.exitCode)) +
                 ",\"message\":" + JsonString(r.message) + "}");
        else if (style_.terminal)
            Redraw();
        else
            Emit(FormatRow(r, 0));
    }
}

// Only announces the stop; no row changes here. The count includes phones whose result is in but
// whose process has not yet ended.
void StationBoard::Stopping(bool interrupt, int64_t nowMs) {
    const size_t running = Running();
    if (json_) {
        Emit("{\"event\":\"station_stopping\"," + TimeField(nowMs) + ",\"mode\":\"" +
             (interrupt ? "interrupt" : "finish") + "\",\"running\":" + std::to_string(running) +
             "}");
        return;
    }
    std::string text = interrupt ? "Stopping: interrupting the " + std::to_string(running) +
                                       " running phone(s); each says what state it is left in."
                       : running == 0
                           ? std::string("Stopping: no new phones are taken, and none is running.")
                           : "Stopping: no new phones are taken; waiting for the " +
                                 std::to_string(running) +
                                 " running phone(s) to finish (Ctrl-C again interrupts them).";
    Message(text, nowMs);
}

void StationBoard::Tick(int64_t nowMs) {
    if (json_)
        return;
    if (style_.terminal) {
        // Draws only if something changed and redrawMs has passed since the last drawing made
        // here. Redraws forced elsewhere do not touch lastRedrawMs_.
        if (dirty_ && nowMs - lastRedrawMs_ >= style_.redrawMs) {
            lastRedrawMs_ = nowMs;
            Redraw();
        }
        return;
    }
    // Plain output gets a line per transferring phone once lineMs has passed since that row's last
    // line. Other stages are reported when they change, in WorkerLine.
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].state != PhoneRow::State::Running || rows_[i].stage != "transfer")
            continue;
        if (nowMs - lastLineMs_[i] >= style_.lineMs) {
            lastLineMs_[i] = nowMs;
            Emit(FormatRow(rows_[i], 0));
        }
    }
}

void StationBoard::SetColumns(int columns) {
    columns_ = columns;
    if (!json_ && style_.terminal && !rows_.empty()) {
        // After a resize the old rows may have wrapped: start the block afresh below them.
        blockLines_ = 0;
        Redraw();
    }
}

// Builds the columns at widths 7, 16, 12, 6 + 2 and 11, with the result word last and unpadded. A
// `columns` of 0 leaves the row whole.
std::string StationBoard::FormatRow(const PhoneRow& r, int columns) {
    std::string pct = "-";
    // Without a total there is nothing to divide by, and the column shows "-".
    if (r.total > 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f%%",
                      100.0 * static_cast<double>(r.bytes) / static_cast<double>(r.total));
        pct = buf;
    }
    std::string rate = r.rateBps > 0 ? FormatRate(r.rateBps) : "-";
    // The percentage is set flush right in six places, the length of "100.0%", so "0.0%" gets two
    // spaces in front.
    std::string s = Pad(Printable(r.com), 7) + Pad(Printable(r.tty), 16) + Pad(r.stage, 12) +
                    std::string(pct.size() < 6 ? 6 - pct.size() : 0, ' ') + pct + "  " +
                    Pad(rate, 11) + ResultWord(r);
    return Cut(s, columns);
}

// Counts rows whose endMs is still 0, which means the process has not ended, even if its result
// was already read.
size_t StationBoard::Running() const {
    size_t n = 0;
    for (const auto& r : rows_)
        n += r.endMs == 0 ? 1 : 0;
    return n;
}

// Interruption outranks everything, then an empty board. Otherwise the first row in join order
// that is not Ok decides; if its code is 0, as for a phone still running, kExitToolError stands in
// so that the station does not report success.
int StationBoard::ExitCode(bool interrupted) const {
    if (interrupted)
        return kExitInterrupted;
    if (rows_.empty())
        return kExitNoDevice;
    for (const auto& r : rows_)
        if (r.state != PhoneRow::State::Ok)
            return r.exitCode != 0 ? r.exitCode : kExitToolError;
    return kExitOk;
}

void StationBoard::Summary(bool interrupted, int64_t nowMs) {
    size_t ok = 0, failed = 0, stopped = 0;
    uint64_t bytes = 0;
    // Start values that the first row can replace: nowMs for the minimum and 0 for the maximum.
    int64_t first = nowMs, last = 0;
    for (const auto& r : rows_) {
        ok += r.state == PhoneRow::State::Ok;
        failed += r.state == PhoneRow::State::Failed;
        stopped += r.state == PhoneRow::State::Interrupted;
        bytes += r.bytes;
        first = std::min(first, r.startMs);
        last = std::max(last, r.endMs);
    }
    // The span runs from the earliest start to the latest end, not to nowMs. Phones run side by
    // side, so the common rate is all bytes over this span: starts at 1000 and ends at 3000 and
    // 2000 give 2.0 s, and 262144 bytes make 131072 per second.
    const double seconds = rows_.empty() ? 0.0 : Seconds(first, last);
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    const int code = ExitCode(interrupted);
    if (json_) {
        char secs[32], bps[32];
        std::snprintf(secs, sizeof secs, "%.3f", seconds);
        std::snprintf(bps, sizeof bps, "%.0f", rate);
        std::string phones = "[";
        for (size_t i = 0; i < rows_.size(); ++i) {
            const PhoneRow& r = rows_[i];
            phones += std::string(i ? "," : "") + "{\"port\":" + JsonString(r.com) +
                      ",\"tty\":" + JsonString(r.tty) + ",\"class\":" + JsonString(StateClass(r)) +
                      ",\"exit_code\":" + std::to_string(r.exitCode) +
                      ",\"bytes\":" + std::to_string(r.bytes) + "}";
        }
        Emit("{\"event\":\"station_result\"," + TimeField(nowMs) +
             ",\"phones\":" + std::to_string(rows_.size()) + ",\"ok\":" + std::to_string(ok) +
             ",\"failed\":" + std::to_string(failed) + ",\"interrupted\":" +
             std::to_string(stopped) + ",\"exit_code\":" + std::to_string(code) +
             ",\"bytes\":" + std::to_string(bytes) + ",\"elapsed_s\":" + secs +
             ",\"throughput_bps\":" + bps + ",\"results\":" + phones + "]}");
        return;
    }
    // Draws any progress still waiting for a Tick and leaves the cursor below the block, where the
    // summary is written.
    if (style_.terminal)
        Redraw();
    std::string s = "Station summary: " + std::to_string(rows_.size()) + " phone(s), " +
                    std::to_string(ok) + " OK, " + std::to_string(failed) + " failed";
    if (stopped)
        s += ", " + std::to_string(stopped) + " interrupted";
    if (!rows_.empty())
        s += "; " + FormatIec(bytes) + " in " + FormatSeconds(seconds) +
             (rate > 0 ? ", " + FormatRate(rate) + " together" : "");
    out_ << s << "\n";
    if (!rows_.empty()) {
        out_ << "  " << Pad("port", 7) << Pad("tty", 16) << Pad("result", 16) << Pad("bytes", 12)
             << Pad("time", 9) << "throughput\n";
        for (const auto& r : rows_) {
            const double secs = Seconds(r.startMs, r.endMs);
            out_ << "  " << Pad(Printable(r.com), 7) << Pad(Printable(r.tty), 16)
                 << Pad(ResultWord(r), 16) << Pad(std::to_string(r.bytes), 12)
                 << Pad(FormatSeconds(secs), 9)
                 << (r.state == PhoneRow::State::Ok && r.rateBps > 0 ? FormatRate(r.rateBps) : "-")
                 << "\n";
            // The reason goes on an indented line of its own, because it is too long for a column;
            // phones that succeeded have none shown.
            if (r.state != PhoneRow::State::Ok && !r.message.empty())
                out_ << "      " << Printable(r.message)
                     << (r.detail.empty() ? "" : " " + Printable(r.detail)) << "\n";
        }
    }
    out_ << (code == kExitOk
                 ? "Every phone was flashed."
                 : "Station exit " + std::to_string(code) + " (" + ExitCodeName(code) + ").")
         << "\n";
    out_.flush();
}

} // namespace kavoflash
