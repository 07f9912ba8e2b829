// Renderers of a flashing run: human (terminal or plain lines) and JSON (portable).
#include "renderer.h"

#include "text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kavoflash {

namespace {

// Turns the course of a flashing run into output, either text for a person or one JSON object per
// line. The factory functions at the end pick one of two Renderer classes, which then receives the
// run's events, silences, notes and final result. Notes that come before Begin are queued and
// released by it. Running figures are read from the FlashMonitor at the moment of output, so a
// progress bar can be redrawn at any time from the current state. Both classes thin out progress
// and waiting reports by time and remember when they last wrote one.
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kCyan = "\x1b[36m";
constexpr size_t kBarWidth = 24;
constexpr size_t kMinBarWidth = 10;
// Columns reserved for the label while the layout is chosen. A shorter label leaves some of them
// unused, which keeps the choice of parts independent of the file name.
constexpr size_t kMinLabel = 8;
constexpr int kDefaultColumns = 80;
// While the phone is silent: the first notice after this long, then one more each interval.
constexpr double kWaitRepeatSeconds = 30;

// A total of zero counts as finished and more sent than expected stays at 100, so the text is six
// characters wide throughout: 1 of 3 gives " 33.3%", a full transfer "100.0%".
std::string Percent(uint64_t sent, uint64_t total) {
    double p = total == 0 ? 100.0 : 100.0 * static_cast<double>(sent) / static_cast<double>(total);
    if (p > 100.0)
        p = 100.0;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%5.1f%%", p);
    return buf;
}

std::string PaintIf(bool color, const char* code, const std::string& text) {
    return color ? std::string(code) + text + kReset : text;
}

// Names are at most ten characters, the width Message pads them to; "end-notice" fills it exactly.
// An unknown id still gets a word, and its text is printed as usual.
const char* MessageName(unsigned msg) {
    switch (msg) {
    case DLMSG_START:
        return "start";
    case DLMSG_COMPLETED:
        return "completed";
    case DLMSG_PROGRESS:
        return "progress";
    case DLMSG_ERROR:
        return "error";
    case DLMSG_LOG:
        return "log";
    case DLMSG_END_NOTICE:
        return "end-notice";
    default:
        return "message";
    }
}

// The negative case arises when a wait has outlasted its limit: the remaining time, limit minus
// waited, then reads "0 s".
std::string WholeSeconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f s", s < 0 ? 0.0 : s);
    return buf;
}

} // namespace

// Text already as wide as asked is returned whole, never cut. Width is counted in bytes, which
// equals columns for plain ASCII figures.
std::string PadLeft(std::string s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Builds the bar line without any cursor control; the caller adds that. It first decides which
// parts fit, then gives the label the remaining columns, and last puts the text together. The
// result must stay on one screen row, because a wrapped bar could not be redrawn in place.
std::string ProgressBarLine(const ProgressFigures& f, int columns, bool color) {
    // The last column stays free so that the cursor does not move to the next row: 80 columns
    // leave 79. Zero, one or negative columns leave no room, and the result is an empty string.
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    // Every figure keeps its width from redraw to redraw, so the bar does not jump about.
    const std::string pct = Percent(f.sent, f.total);
    const std::string total = FormatIec(f.total);
    // The sent amount is padded to the width of the total, or to nine if that is more, so the
    // figures after it stand still while it grows.
    const std::string bytes =
        "  " + PadLeft(FormatIec(f.sent), std::max<size_t>(total.size(), 9)) + " / " + total;
    const std::string rate = "  " + PadLeft(FormatRate(f.rate), 10);
    const std::string left =
        "  " + PadLeft(f.secondsLeft >= 0 ? FormatClock(f.secondsLeft) : "--:--", 5) + " left";
    const size_t labelColumns = DisplayColumns(Printable(f.label));

    // The layout is chosen with room for a label of kMinLabel columns, whatever the label;
    // the label then takes what is left.
    bool showRate = true, showBytes = true, showLeft = true, showBar = true, showLabel = true;
    size_t bar = kBarWidth;
    // Adds up the parts still switched on. It captures the flags and the bar size by reference, so
    // each call to over() below sees what the steps before it have dropped.
    const auto width = [&] {
        size_t w = pct.size();
        if (showBar)
            w += bar + 3; // "[" bar "] "
        if (showBytes)
            w += bytes.size();
        if (showRate)
            w += rate.size();
        if (showLeft)
            w += left.size();
        if (showLabel)
            w += 2 + kMinLabel;
        return w;
    };
    const auto over = [&] { return width() > room; };
    // The bar shrinks before any part is dropped, by the excess but not below kMinBarWidth. With a
    // total nine characters wide all parts need 6+27+23+12+12+10 = 90 columns; in a room of 79 the
    // excess is 11, the bar goes from 24 to 13 and everything fits.
    if (over())
        bar = std::max(kMinBarWidth, bar - std::min(bar - kMinBarWidth, width() - room));
    // From here parts go one at a time, least important first, and the steps stop taking effect
    // once the line fits. In a room of 59 the same figures need 76 with the shortest bar, 64
    // without the rate and 41 without the byte counts, so the time left, bar and label remain.
    if (over())
        showRate = false;
    if (over())
        showBytes = false;
    if (over())
        showLeft = false;
    if (over())
        showBar = false;
    if (over())
        showLabel = false;
    size_t label = 0;
    if (showLabel) {
        // The subtraction cannot wrap below zero: the label is the last part to be dropped, so if
        // it is still shown, width() is within room. With room 59 and width 41 the label may take
        // up to 59 - (41 - 8) = 26 columns, or fewer if it is shorter.
        label = std::min(labelColumns, room - (width() - kMinLabel));
    }

    std::string s;
    if (showBar) {
        // Rounded down, so 99% of a 24-cell bar fills 23 cells. A total of zero gives a full bar,
        // in step with Percent, and also avoids dividing by zero.
        size_t filled = f.total == 0 ? bar
                                     : static_cast<size_t>(static_cast<double>(bar) *
                                                           static_cast<double>(f.sent) /
                                                           static_cast<double>(f.total));
        if (filled > bar)
            filled = bar;
        s += "[" + PaintIf(color, kGreen, std::string(filled, '#')) +
             std::string(bar - filled, '-') + "] ";
    }
    s += pct;
    if (showBytes)
        s += bytes;
    if (showRate)
        s += rate;
    if (showLeft)
        s += left;
    if (label)
        s += "  " + FitText(f.label, label);
    if (DisplayColumns(s) > room) { // narrower than the percentage itself
        // The padding blank is given up before the figure itself: " 42.5%" becomes "42.5%" in five
        // columns. With fewer than that nothing is shown, as a cut number would mislead.
        const std::string bare = pct.substr(pct.find_first_not_of(' '));
        s = bare.size() <= room ? bare : std::string();
    }
    return s;
}

namespace {

// Writes the run for a reader: reports go to out_, errors to err_. On a terminal the progress is
// one row redrawn in place, and other output has to lift or finish that row first; elsewhere
// progress is a series of plain lines. Quiet suppresses the running reports but not errors,
// interruptions or the closing verdict.
class HumanRenderer final : public Renderer {
public:
    HumanRenderer(std::ostream& out, std::ostream& err, HumanStyle style)
        : out_(out), err_(err), style_(std::move(style)) {}

    void Begin(const RunInfo& info) override {
        begun_ = true;
        if (Quiet())
            return;
        out_ << Paint(kBold, "kavo-flash " + info.toolVersion) << "  (library " << info.libraryPath
             << ")\n";
        for (size_t slot = 0; slot < info.packages.size(); ++slot)
            if (!info.packages[slot].empty())
                out_ << "  slot " << slot << ": " << info.packages[slot] << "\n";
        if (!info.pitPath.empty())
            out_ << "  partition table: " << info.pitPath
                 << (info.repartition ? " (will be written)" : " (not written)") << "\n";
        // These were passed through Printable when they were queued, so they are written as they
        // are.
        for (const auto& note : pendingNotes_)
            out_ << note << "\n";
        pendingNotes_.clear();
        out_.flush();
    }

    void WaitingForPort(double budgetSeconds, const std::string& portHint,
                        const std::string&) override {
        if (Quiet())
            return;
        out_ << "Waiting up to " << FormatSeconds(budgetSeconds)
             << " for the phone's download port";
        if (!portHint.empty())
            out_ << " (" << portHint << ")";
        out_ << "...\n  Put the phone into download mode and connect the USB cable; Ctrl-C "
                "stops.\n";
        out_.flush();
    }

    void OnEvent(const Event& event, const FlashMonitor& monitor, int64_t nowMs) override {
        if (Quiet())
            return;
        const RunState& st = monitor.State();
        // Outside the transfer stage a bar still on screen is closed before the event prints its
        // own line; otherwise Line would lift it and draw it again below the new text. The test
        // uses the monitor's stage, not the stage stored in the event.
        if (st.stage != Stage::Transfer)
            FinishBar(monitor);
        switch (event.kind) {
        case Event::Port:
            // The sign of the value carries the outcome: positive is the COM number, zero means
            // the search ran out of time, and negative means there was no map to look in.
            if (event.value > 0)
                Line("Found the download port COM" + std::to_string(event.value) + ".", monitor);
            else if (event.value == 0)
                Line(Paint(kYellow, "No download port appeared within the search time."), monitor);
            else
                Line(Paint(kYellow, "There is no serial-port map to search."), monitor);
            break;
        case Event::StageBegin: {
            std::string title = StageTitle(event.stage);
            if (event.stage == Stage::Connect && st.comPort && *st.comPort > 0)
                title += " on COM" + std::to_string(*st.comPort);
            if (event.stage == Stage::Transfer)
                title += " (" + FormatIec(st.totalBytes) + ")";
            if (event.stage == Stage::Starting)
                break; // the port line says it already
            Line(Paint(kCyan, "==> ") + Paint(kBold, title), monitor);
            break;
        }
        case Event::Note:
            Line("    " + Printable(event.text), monitor);
            break;
        case Event::File:
            // The bar comes back with the new file's figures, never the previous label.
            Line("    [" + std::to_string(event.value) + "] " + Printable(event.text), monitor);
            break;
        case Event::Progress:
            Progress(monitor, nowMs);
            break;
        case Event::Error:
            // Protocol lines are worth seeing as they come; the fatal error is explained at the
            // end, with the stage it belongs to.
            if (event.text.rfind("Rqt ID:", 0) == 0)
                Line(Paint(kYellow, "    phone: " + Printable(event.text)), monitor);
            break;
        case Event::EndNotice:
        case Event::Finished:
            break;
        }
        // An event ends the current silence, so the next call to Waiting speaks at once and starts
        // again with "Waiting" instead of "Still waiting". The cases above leave with break, not
        // return, so that they reach this line.
        waitNotices_ = 0;
    }

    void Waiting(const Wait& wait, double waited, const FlashMonitor& monitor, int64_t) override {
        if (Quiet())
            return;
        // The first notice when the tool is asked (a few seconds of silence), then one every
        // half minute, on a terminal and in a log alike.
        if (waitNotices_ > 0 && waited < lastWaitNoticeAt_ + kWaitRepeatSeconds)
            return;
        std::string text = std::string(waitNotices_ == 0 ? "    Waiting" : "    Still waiting") +
                           " for " + Printable(wait.what) + " (" + WholeSeconds(waited) + " so far";
        // A negative limit means that none is known, and the clause is left out. With a limit of
        // 60 and 5 seconds waited the text ends in "(5 s so far, at most 55 s more)...".
        if (wait.limitSeconds >= 0)
            text += ", at most " + WholeSeconds(wait.limitSeconds - waited) + " more";
        text += ")...";
        ++waitNotices_;
        lastWaitNoticeAt_ = waited;
        // A line of its own (it may wrap; only the bar, redrawn in place, must not).
        Line(Paint(kYellow, text), monitor);
    }

    void Message(unsigned msg, const std::string& text, int64_t lParam, int64_t nowMs) override {
        if (style_.verbosity != Verbosity::Verbose)
            return;
        char head[64];
        // The time is counted from style_.startMs: a message 1500 ms after it is headed "[
        // 1.500]". Fixed widths keep the texts of successive messages in one column.
        std::snprintf(head, sizeof head, "  [%9.3f] %-10s ",
                      static_cast<double>(nowMs - style_.startMs) / 1000.0, MessageName(msg));
        std::string line = head;
        line += "\"" + Printable(text) + "\" " + std::to_string(lParam);
        if (barShown_ && style_.terminal)
            out_ << "\r\x1b[K";
        out_ << Paint(kCyan, line) << "\n";
        // No monitor is passed to this method, so the bar comes back as it was last drawn, not
        // with fresh figures. lastBar_ includes its own carriage return and erase sequence.
        if (barShown_ && style_.terminal)
            out_ << lastBar_;
        out_.flush();
    }

    // Notes of the checks before the run come under the run's heading.
    void ToolNote(const std::string&, const std::string& text) override {
        if (Quiet())
            return;
        if (!begun_) {
            pendingNotes_.push_back(Printable(text));
            return;
        }
        out_ << Printable(text) << "\n";
        out_.flush();
    }

    void Resized(const FlashMonitor& monitor) override {
        // DrawProgress asks for the terminal width again, which lays the bar out for the new size.
        // Without a bar on screen there is nothing to adapt.
        if (barShown_ && style_.terminal && !Quiet())
            DrawProgress(monitor, false);
    }

    // Closes the run in a fixed order: the bar or last progress line, then the error, then the
    // summary. In quiet mode it is either the error or the one verdict line.
    void End(const std::optional<Failure>& failure, const FlashMonitor& monitor,
             int64_t nowMs) override {
        const RunState& st = monitor.State();
        const double seconds = monitor.SessionSeconds(nowMs);
        if (Quiet()) {
            if (failure) {
                PrintFailure(*failure);
            } else {
                out_ << Paint(kGreen, VerdictLine(st.sentBytes, st.files.size(), seconds)) << "\n";
                out_.flush();
            }
            return;
        }
        FinishBar(monitor);
        // A log may lack the latest figures because Progress held them back. They are written now,
        // provided an earlier progress line exists and the byte count has moved since.
        if (!style_.terminal && lastLineMs_ && st.sentBytes != lastLineBytes_) {
            out_ << PlainProgress(monitor) << "\n";
            lastLineBytes_ = st.sentBytes;
        }
        if (failure)
            PrintFailure(*failure);
        // After a failure the last file in the list is taken to be the unfinished one and is not
        // counted: three listed files give "files written   2", with the third named as
        // incomplete. The empty case is tested first because size() - 1 would wrap around.
        const size_t files =
            failure ? (st.files.empty() ? 0 : st.files.size() - 1) : st.files.size();
        out_ << "Summary:\n";
        out_ << "  files written   " << files;
        if (failure && !st.files.empty())
            out_ << " (" << Printable(st.files.back()) << " incomplete)";
        out_ << "\n";
        out_ << "  bytes written   " << st.sentBytes;
        if (st.totalBytes)
            out_ << " of " << st.totalBytes;
        out_ << " (" << FormatIec(st.sentBytes) << ")\n";
        out_ << "  time            " << FormatSeconds(seconds) << "\n";
        if (failure) {
            std::string why = std::string("FAILED while ") + StageTitle(failure->stage);
            if (failure->errorCode)
                why += ", library error code " + std::to_string(*failure->errorCode);
            why += "; exit " + std::to_string(failure->exitCode) + " (" +
                   ExitCodeName(failure->exitCode) + ")";
            out_ << "  result          " << Paint(kRed, why) << "\n";
        } else {
            out_ << "  result          " << Paint(kGreen, "OK") << "\n";
            out_ << Paint(kGreen, VerdictLine(st.sentBytes, st.files.size(), seconds)) << "\n";
        }
        out_.flush();
    }

    void Interrupted(const RunState& st, const std::string& phoneState, int64_t) override {
        // The bar is left as it stands and the cursor moved below it, since there is no monitor
        // here to redraw from. Otherwise the message would begin on the bar's own row.
        if (barShown_ && style_.terminal)
            out_ << "\n";
        out_.flush();
        err_ << Paint(kRed, "interrupted: ") << "stopped while " << StageTitle(st.stage)
             << ".\n       " << phoneState << "\n";
        err_.flush();
    }

    void ToolError(int exitCode, const std::string& headline, const std::string& detail) override {
        // out_ is flushed before err_ is written, so the error appears after the text that led to
        // it when both streams end in the same place.
        out_.flush();
        err_ << Paint(kRed, "error: ") << Printable(headline) << "\n";
        if (!detail.empty())
            err_ << "       " << Printable(detail) << "\n";
        err_ << "       (exit " << exitCode << ", " << ExitCodeName(exitCode) << ")\n";
        err_.flush();
    }

private:
    bool Quiet() const { return style_.verbosity == Verbosity::Quiet; }

    std::string Paint(const char* code, const std::string& text) const {
        return PaintIf(style_.color, code, text);
    }

    // Asked anew for each drawing, so a changed window size takes effect at the next one. A
    // missing callback or a result of zero, meaning the width is unknown, falls back to 80.
    int Columns() const {
        int c = style_.columns ? style_.columns() : 0;
        return c > 0 ? c : kDefaultColumns;
    }

    void PrintFailure(const Failure& failure) {
        out_.flush();
        err_ << Paint(kRed, "error: ") << Printable(failure.headline) << "\n";
        if (!failure.detail.empty())
            err_ << "       " << Printable(failure.detail) << "\n";
        err_.flush();
    }

    // A line of its own; on a terminal the progress bar is lifted off first and drawn again
    // after it from the run's current state.
    void Line(const std::string& text, const FlashMonitor& monitor) {
        const bool lift = barShown_ && style_.terminal;
        // "\r" goes back to the first column and "\x1b[K" erases to the end of the row, so the new
        // text replaces the bar instead of mixing with it.
        if (lift)
            out_ << "\r\x1b[K";
        out_ << text << "\n";
        if (lift)
            DrawProgress(monitor, false);
        out_.flush();
    }

    // The bar's last state (whatever the rate limit held back) stays on screen as a line.
    void FinishBar(const FlashMonitor& monitor) {
        if (!barShown_)
            return;
        // Passing true skips the drawing when the line would be identical to the one on screen;
        // the newline after it then turns the bar into ordinary output.
        DrawProgress(monitor, true);
        out_ << "\n";
        out_.flush();
        barShown_ = false;
    }

    // Limits the output by time: redrawMs between drawings on a terminal, lineMs between lines
    // elsewhere. The first report and those at the end of the transfer are not held back by time,
    // so the final figures are not lost.
    void Progress(const FlashMonitor& monitor, int64_t nowMs) {
        const RunState& st = monitor.State();
        bool atEnd = st.sentBytes >= st.totalBytes;
        if (style_.terminal) {
            if (barShown_ && !atEnd && nowMs - lastDrawMs_ < style_.redrawMs)
                return;
            lastDrawMs_ = nowMs;
            DrawProgress(monitor, false);
        } else {
            if (lastLineMs_ && !atEnd && nowMs - *lastLineMs_ < style_.lineMs)
                return;
            // At the end the time limit no longer holds, so this test is what stops repeated
            // events with the same byte count from adding identical lines to the log.
            if (lastLineMs_ && st.sentBytes == lastLineBytes_)
                return;
            lastLineMs_ = nowMs;
            lastLineBytes_ = st.sentBytes;
            out_ << PlainProgress(monitor) << "\n";
            out_.flush();
        }
    }

    // One source of figures for the bar and the plain line, so the two forms show the same
    // amounts, rate and remaining time for the same state.
    static ProgressFigures FiguresOf(const FlashMonitor& monitor) {
        const RunState& st = monitor.State();
        ProgressFigures f;
        f.sent = st.sentBytes;
        f.total = st.totalBytes;
        f.rate = monitor.Throughput();
        f.secondsLeft = monitor.SecondsLeft();
        f.label = st.label;
        return f;
    }

    std::string PlainProgress(const FlashMonitor& monitor) const {
        // A log has no width: everything, the label whole.
        const ProgressFigures f = FiguresOf(monitor);
        std::string s = "    progress " + Percent(f.sent, f.total) + "  " + FormatIec(f.sent) +
                        " / " + FormatIec(f.total) + "  " + FormatRate(f.rate);
        s += "  " + (f.secondsLeft >= 0 ? FormatClock(f.secondsLeft) : std::string("--:--")) +
             " left";
        if (!f.label.empty())
            s += "  " + Printable(f.label);
        return s;
    }

    void DrawProgress(const FlashMonitor& monitor, bool force) {
        const std::string bar =
            "\r\x1b[K" + ProgressBarLine(FiguresOf(monitor), Columns(), style_.color);
        // With force set, an unchanged line is left alone. Without it the line is written even if
        // it is the same, which Line depends on: it has just erased the row and needs the bar
        // back.
        if (force && bar == lastBar_)
            return;
        lastBar_ = bar;
        out_ << lastBar_;
        out_.flush();
        barShown_ = true;
    }

    std::ostream& out_;
    std::ostream& err_;
    HumanStyle style_;
    // True while the cursor stands at the end of a bar with no newline after it. Set by
    // DrawProgress and cleared by FinishBar; code that writes to out_ in between must deal with
    // the open row.
    bool barShown_ = false;
    std::string lastBar_;
    int64_t lastDrawMs_ = 0;
    // Empty until the first plain progress line, which is thereby written without delay; a time of
    // zero could not be told from a real one.
    std::optional<int64_t> lastLineMs_;
    uint64_t lastLineBytes_ = 0;
    bool begun_ = false;
    std::vector<std::string> pendingNotes_;
    int waitNotices_ = 0;         // notices of the current silence
    double lastWaitNoticeAt_ = 0; // seconds of silence at the latest notice
};

// Writes each report as one JSON object on a line of its own, errors included, all to the same
// stream. Text is passed through JsonString instead of Printable. Time stamps come from the nowMs
// argument where a method has one and from clock_ otherwise, so both must count from the same
// origin as startMs.
class JsonRenderer final : public Renderer {
public:
    JsonRenderer(std::ostream& out, int64_t startMs, std::function<int64_t()> clock, bool verbose)
        : out_(out), startMs_(startMs), clock_(std::move(clock)), verbose_(verbose) {
        // The fallback counts milliseconds of the steady clock, which does not jump when the
        // system time is set. startMs must then have been taken from that clock too.
        if (!clock_)
            clock_ = [] {
                return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
            };
    }

    void Begin(const RunInfo& info) override {
        std::string s = "{\"event\":\"begin\"," + TimeField(clock_()) +
                        ",\"tool\":\"kavo-flash\",\"version\":" + JsonString(info.toolVersion) +
                        ",\"library\":" + JsonString(info.libraryPath) + ",\"packages\":[";
        for (size_t i = 0; i < info.packages.size(); ++i) {
            if (i)
                s += ",";
            // An empty slot becomes null instead of being left out, so a position in the array
            // remains the slot number.
            s += info.packages[i].empty() ? "null" : JsonString(info.packages[i]);
        }
        s += "],\"pit\":" + (info.pitPath.empty() ? std::string("null") : JsonString(info.pitPath));
        s += ",\"repartition\":" + std::string(info.repartition ? "true" : "false");
        s += ",\"transfer_param_a\":" + std::to_string(info.transferParamA);
        s += ",\"transfer_param_b\":" + std::to_string(info.transferParamB) + "}";
        Emit(s);
        begun_ = true;
        // Queued notes keep the time at which they were made, so their "t" can be smaller than
        // that of the begin line above them.
        for (const auto& line : pending_)
            Emit(line);
        pending_.clear();
    }

    void WaitingForPort(double budgetSeconds, const std::string&,
                        const std::string& portGiven) override {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", budgetSeconds);
        Emit("{\"event\":\"waiting_for_port\"," + TimeField(clock_()) +
             ",\"budget_s\":" + std::string(buf) + ",\"port\":" +
             (portGiven.empty() ? std::string("null") : JsonString(portGiven)) + "}");
    }

    void Waiting(const Wait& wait, double waited, const FlashMonitor& monitor,
                 int64_t nowMs) override {
        // One event when the silence is first reported and one every ten seconds after.
        if (waitEvents_ > 0 && waited < lastWaitAt_ + 10)
            return;
        ++waitEvents_;
        lastWaitAt_ = waited;
        char buf[96];
        std::snprintf(buf, sizeof buf, ",\"waited_s\":%.1f", waited);
        std::string s = "{\"event\":\"waiting\"," + TimeField(nowMs) +
                        ",\"stage\":" + JsonString(StageId(monitor.State().stage)) +
                        ",\"for\":" + JsonString(wait.id) + ",\"text\":" + JsonString(wait.what) +
                        buf;
        if (wait.limitSeconds >= 0) {
            // buf can be used again because its earlier content has been copied into s. A limit
            // already passed gives 0.0, never a negative number; null is reserved for a wait
            // without a known limit.
            std::snprintf(buf, sizeof buf, ",\"left_s\":%.1f",
                          wait.limitSeconds > waited ? wait.limitSeconds - waited : 0.0);
            s += buf;
        } else {
            s += ",\"left_s\":null";
        }
        Emit(s + "}");
    }

    void Message(unsigned msg, const std::string& text, int64_t lParam, int64_t nowMs) override {
        if (!verbose_)
            return;
        Emit("{\"event\":\"message\"," + TimeField(nowMs) + ",\"id\":" + std::to_string(msg) +
             ",\"text\":" + JsonString(text) + ",\"lparam\":" + std::to_string(lParam) + "}");
    }

    // A note before the begin event follows it (begin is always the first line).
    void ToolNote(const std::string& stage, const std::string& text) override {
        const std::string line = "{\"event\":\"note\"," + TimeField(clock_()) +
                                 ",\"stage\":" + JsonString(stage) +
                                 ",\"text\":" + JsonString(text) + "}";
        if (begun_)
            Emit(line);
        else
            pending_.push_back(line);
    }

    void Resized(const FlashMonitor&) override {}

    void OnEvent(const Event& event, const FlashMonitor& monitor, int64_t nowMs) override {
        const RunState& st = monitor.State();
        std::string t = TimeField(nowMs);
        if (event.kind != Event::Progress)
            waitEvents_ = 0;
        switch (event.kind) {
        case Event::Port:
            // The value goes out unchanged, so a reader must also expect 0 for a search that found
            // nothing and a negative number when there is no port map.
            Emit("{\"event\":\"port\"," + t + ",\"com\":" + std::to_string(event.value) + "}");
            break;
        case Event::StageBegin: {
            std::string s = "{\"event\":\"stage\"," + t +
                            ",\"stage\":" + JsonString(StageId(event.stage)) +
                            ",\"title\":" + JsonString(StageTitle(event.stage));
            if (event.stage == Stage::Transfer)
                s += ",\"total_bytes\":" + std::to_string(st.totalBytes);
            Emit(s + "}");
            break;
        }
        case Event::Note:
            Emit("{\"event\":\"note\"," + t + ",\"stage\":" + JsonString(StageId(event.stage)) +
                 ",\"text\":" + JsonString(event.text) + "}");
            break;
        case Event::File:
            Emit("{\"event\":\"file\"," + t + ",\"index\":" + std::to_string(event.value) +
                 ",\"name\":" + JsonString(event.text) + "}");
            break;
        case Event::Progress: {
            waitEvents_ = 0;
            bool atEnd = st.sentBytes >= st.totalBytes;
            bool newLabel = st.label != lastLabel_;
            // Progress is written at most every 250 ms, except for the first report, a changed
            // label and the end. With one label, events at 0, 100, 240 and 260 ms give lines for 0
            // and 260.
            if (!atEnd && !newLabel && lastProgressMs_ && nowMs - *lastProgressMs_ < 250)
                break;
            lastProgressMs_ = nowMs;
            lastLabel_ = st.label;
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.0f", monitor.Throughput());
            double left = monitor.SecondsLeft();
            char eta[32];
            std::snprintf(eta, sizeof eta, "%.1f", left);
            // A negative remaining time means that no estimate exists and is written as null. The
            // rate here is the monitor's current one, while the result line gives the average over
            // the session.
            Emit("{\"event\":\"progress\"," + t + ",\"bytes\":" + std::to_string(st.sentBytes) +
                 ",\"total\":" + std::to_string(st.totalBytes) +
                 ",\"label\":" + JsonString(st.label) + ",\"rate_bps\":" + rate +
                 ",\"eta_s\":" + (left >= 0 ? std::string(eta) : std::string("null")) + "}");
            break;
        }
        case Event::Error:
            // Library errors are reported here whatever their text, unlike in the human output,
            // which shows just the "Rqt ID:" lines as they come.
            Emit("{\"event\":\"library_error\"," + t + ",\"stage\":" +
                 JsonString(StageId(event.stage)) + ",\"code\":" + std::to_string(event.value) +
                 ",\"text\":" + JsonString(event.text) + "}");
            break;
        case Event::EndNotice:
            Emit("{\"event\":\"end_notice\"," + t + "}");
            break;
        // Nothing is written for this event; the result line comes from End, which knows whether
        // the run failed.
        case Event::Finished:
            break;
        }
    }

    void End(const std::optional<Failure>& failure, const FlashMonitor& monitor,
             int64_t nowMs) override {
        const RunState& st = monitor.State();
        double seconds = monitor.SessionSeconds(nowMs);
        char secs[32], rate[32];
        std::snprintf(secs, sizeof secs, "%.3f", seconds);
        // The average over the whole session: 3,000,000 bytes in 2 s give 1500000. A session
        // without measurable time gives 0 instead of a division by zero.
        std::snprintf(rate, sizeof rate, "%.0f",
                      seconds > 0 ? static_cast<double>(st.sentBytes) / seconds : 0.0);
        std::string files = "[";
        // The list is written in full even after a failure, so its last entry may then be a file
        // that was not completed.
        for (size_t i = 0; i < st.files.size(); ++i) {
            if (i)
                files += ',';
            files += JsonString(st.files[i]);
        }
        files += "]";
        std::string s = "{\"event\":\"result\"," + TimeField(nowMs) +
                        ",\"ok\":" + (failure ? "false" : "true") +
                        ",\"exit_code\":" + std::to_string(failure ? failure->exitCode : 0) +
                        ",\"class\":" + JsonString(ExitCodeName(failure ? failure->exitCode : 0)) +
                        ",\"bytes\":" + std::to_string(st.sentBytes) +
                        ",\"total_bytes\":" + std::to_string(st.totalBytes) +
                        ",\"files\":" + files + ",\"elapsed_s\":" + secs +
                        ",\"throughput_bps\":" + rate;
        if (failure) {
            s += ",\"stage\":" + JsonString(StageId(failure->stage));
            s += ",\"error_code\":" +
                 (failure->errorCode ? std::to_string(*failure->errorCode) : std::string("null"));
            s += ",\"message\":" + JsonString(failure->headline);
            s += ",\"detail\":" + JsonString(failure->detail);
        } else {
            s += ",\"message\":" + JsonString(VerdictLine(st.sentBytes, st.files.size(), seconds));
        }
        Emit(s + "}");
    }

    // Carries the phone's condition twice: "state" is a code for programs to compare,
    // "phone_state" the sentence meant for people.
    void Interrupted(const RunState& st, const std::string& phoneState, int64_t nowMs) override {
        Emit("{\"event\":\"interrupted\"," + TimeField(nowMs) + ",\"stage\":" +
             JsonString(StageId(st.stage)) + ",\"bytes\":" + std::to_string(st.sentBytes) +
             ",\"total_bytes\":" + std::to_string(st.totalBytes) + ",\"exit_code\":" +
             std::to_string(kExitInterrupted) + ",\"state\":" + JsonString(PhoneStateCode(st)) +
             ",\"phone_state\":" + JsonString(phoneState) + "}");
    }

    // Uses the same event name as End but without byte counts, files or stage, so a reader must
    // treat those fields as optional. It is written at once, even if Begin has not been called,
    // and does not release queued notes.
    void ToolError(int exitCode, const std::string& headline, const std::string& detail) override {
        Emit("{\"event\":\"result\"," + TimeField(clock_()) + ",\"ok\":false,\"exit_code\":" +
             std::to_string(exitCode) + ",\"class\":" + JsonString(ExitCodeName(exitCode)) +
             ",\"message\":" + JsonString(headline) + ",\"detail\":" + JsonString(detail) + "}");
    }

private:
    // Seconds since startMs_ with three decimals, as a ready-made member without a comma: a start
    // at 5000 and a time of 6250 give "t":1.250.
    std::string TimeField(int64_t nowMs) const {
        char buf[48];
        std::snprintf(buf, sizeof buf, "\"t\":%.3f",
                      static_cast<double>(nowMs - startMs_) / 1000.0);
        return buf;
    }
    void Emit(const std::string& line) {
        out_ << line << "\n";
        // Flushed line by line so that a program reading through a pipe sees each event when it
        // happens, not when a buffer fills.
        out_.flush();
    }

    std::ostream& out_;
    int64_t startMs_;
    std::function<int64_t()> clock_;
    bool verbose_;
    bool begun_ = false;
    std::vector<std::string> pending_;
    int waitEvents_ = 0;
    double lastWaitAt_ = 0;
    // Empty until the first progress line, so that one is not subject to the 250 ms limit.
    std::optional<int64_t> lastProgressMs_;
    std::string lastLabel_;
};

} // namespace

// The renderer keeps references to both streams, so they must outlive it.
std::unique_ptr<Renderer> MakeHumanRenderer(std::ostream& out, std::ostream& err,
                                            HumanStyle style) {
    return std::make_unique<HumanRenderer>(out, err, style);
}

std::unique_ptr<Renderer> MakeJsonRenderer(std::ostream& out, int64_t startMs,
                                           std::function<int64_t()> clock, bool verbose) {
    return std::make_unique<JsonRenderer>(out, startMs, std::move(clock), verbose);
}

// An empty variable counts as unset. Any other value turns colour off, "0" included, and output
// that is not a terminal gets none in either case.
bool WantColor(bool isTerminal, const char* noColorEnv) {
    return isTerminal && (noColorEnv == nullptr || *noColorEnv == '\0');
}

// Shared by both renderers so that they close a successful run with the same sentence. Below 1000
// bytes the scaled amounts would add nothing and are left out: 999 bytes start with "999 bytes
// written", 1000 bytes get both units in brackets. A duration of zero gives a rate of zero.
std::string VerdictLine(uint64_t bytes, size_t files, double seconds) {
    double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    std::string s = std::to_string(bytes) + " bytes";
    if (bytes >= 1000)
        s += " (" + FormatSi(bytes) + ", " + FormatIec(bytes) + ")";
    s += " written, " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
         FormatSeconds(seconds) + ", " + FormatRate(rate);
    return s;
}

} // namespace kavoflash
