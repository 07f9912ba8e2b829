// Renderers of a flashing run: human (terminal or plain lines) and JSON (portable).
#include "renderer.h"

#include "text.h"

#include <cstdio>

namespace kavoflash {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kCyan = "\x1b[36m";
constexpr int kBarWidth = 24;

std::string Percent(uint64_t sent, uint64_t total) {
    double p = total == 0 ? 100.0 : 100.0 * static_cast<double>(sent) / static_cast<double>(total);
    if (p > 100.0)
        p = 100.0;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%5.1f%%", p);
    return buf;
}

class HumanRenderer final : public Renderer {
public:
    HumanRenderer(std::ostream& out, std::ostream& err, HumanStyle style)
        : out_(out), err_(err), style_(style) {}

    void Begin(const RunInfo& info) override {
        out_ << Paint(kBold, "kavo-flash " + info.toolVersion) << "  (library " << info.libraryPath
             << ")\n";
        for (size_t slot = 0; slot < info.packages.size(); ++slot)
            if (!info.packages[slot].empty())
                out_ << "  slot " << slot << ": " << info.packages[slot] << "\n";
        if (!info.pitPath.empty())
            out_ << "  partition table: " << info.pitPath
                 << (info.repartition ? " (will be written)" : " (not written)") << "\n";
        out_.flush();
    }

    void WaitingForPort(double budgetSeconds, const std::string& portHint) override {
        out_ << "Waiting up to " << FormatSeconds(budgetSeconds)
             << " for the phone's download port";
        if (!portHint.empty())
            out_ << " (" << portHint << ")";
        out_ << "...\n  Put the phone into download mode and connect the USB cable; Ctrl-C "
                "stops.\n";
        out_.flush();
    }

    void OnEvent(const Event& event, const FlashMonitor& monitor, int64_t nowMs) override {
        const RunState& st = monitor.State();
        if (st.stage != Stage::Transfer)
            FinishBar(monitor);
        switch (event.kind) {
        case Event::Port:
            if (event.value > 0)
                Line("Found the download port COM" + std::to_string(event.value) + ".");
            else if (event.value == 0)
                Line(Paint(kYellow, "No download port appeared within the search time."));
            else
                Line(Paint(kYellow, "There is no serial-port map to search."));
            break;
        case Event::StageBegin: {
            std::string title = StageTitle(event.stage);
            if (event.stage == Stage::Connect && st.comPort && *st.comPort > 0)
                title += " on COM" + std::to_string(*st.comPort);
            if (event.stage == Stage::Transfer)
                title += " (" + FormatIec(st.totalBytes) + ")";
            if (event.stage == Stage::Starting)
                break; // the port line says it already
            Line(Paint(kCyan, "==> ") + Paint(kBold, title));
            break;
        }
        case Event::Note:
            Line("    " + event.text);
            break;
        case Event::File:
            Line("    [" + std::to_string(event.value) + "] " + event.text);
            break;
        case Event::Progress:
            Progress(monitor, nowMs);
            break;
        case Event::Error:
            // Protocol lines are worth seeing as they come; the fatal error is explained at the
            // end, with the stage it belongs to.
            if (event.text.rfind("Rqt ID:", 0) == 0)
                Line(Paint(kYellow, "    phone: " + event.text));
            break;
        case Event::EndNotice:
        case Event::Finished:
            break;
        }
    }

    void End(const std::optional<Failure>& failure, const FlashMonitor& monitor,
             int64_t nowMs) override {
        const RunState& st = monitor.State();
        FinishBar(monitor);
        if (!style_.terminal && lastLineMs_ && st.sentBytes != lastLineBytes_) {
            out_ << PlainProgress(monitor) << "\n";
            lastLineBytes_ = st.sentBytes;
        }
        if (failure) {
            out_.flush();
            err_ << Paint(kRed, "error: ") << failure->headline << "\n";
            if (!failure->detail.empty())
                err_ << "       " << failure->detail << "\n";
            err_.flush();
        }
        const double seconds = monitor.SessionSeconds(nowMs);
        const size_t files =
            failure ? (st.files.empty() ? 0 : st.files.size() - 1) : st.files.size();
        out_ << "Summary:\n";
        out_ << "  files written   " << files;
        if (failure && !st.files.empty())
            out_ << " (" << st.files.back() << " incomplete)";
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
        if (barShown_ && style_.terminal)
            out_ << "\n";
        out_.flush();
        err_ << Paint(kRed, "interrupted: ") << "stopped while " << StageTitle(st.stage)
             << ".\n       " << phoneState << "\n";
        err_.flush();
    }

    void ToolError(int exitCode, const std::string& headline, const std::string& detail) override {
        out_.flush();
        err_ << Paint(kRed, "error: ") << headline << "\n";
        if (!detail.empty())
            err_ << "       " << detail << "\n";
        err_ << "       (exit " << exitCode << ", " << ExitCodeName(exitCode) << ")\n";
        err_.flush();
    }

private:
    std::string Paint(const char* code, const std::string& text) const {
        return style_.color ? std::string(code) + text + kReset : text;
    }

    // A line of its own; on a terminal the progress bar is lifted off first and put back after.
    void Line(const std::string& text) {
        if (barShown_ && style_.terminal)
            out_ << "\r\x1b[K";
        out_ << text << "\n";
        if (barShown_ && style_.terminal)
            out_ << lastBar_;
        out_.flush();
    }

    // The bar's last state (whatever the rate limit held back) stays on screen as a line.
    void FinishBar(const FlashMonitor& monitor) {
        if (!barShown_)
            return;
        DrawProgress(monitor, true);
        out_ << "\n";
        out_.flush();
        barShown_ = false;
    }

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
            if (lastLineMs_ && st.sentBytes == lastLineBytes_)
                return;
            lastLineMs_ = nowMs;
            lastLineBytes_ = st.sentBytes;
            out_ << PlainProgress(monitor) << "\n";
            out_.flush();
        }
    }

    std::string Figures(const FlashMonitor& monitor) const {
        const RunState& st = monitor.State();
        std::string s = Percent(st.sentBytes, st.totalBytes) + "  " + FormatIec(st.sentBytes) +
                        " / " + FormatIec(st.totalBytes) + "  " + FormatRate(monitor.Throughput());
        double left = monitor.SecondsLeft();
        s += "  " + (left >= 0 ? FormatClock(left) : std::string("--:--")) + " left";
        if (!st.label.empty())
            s += "  " + st.label;
        return s;
    }

    std::string PlainProgress(const FlashMonitor& monitor) const {
        return "    progress " + Figures(monitor);
    }

    void DrawProgress(const FlashMonitor& monitor, bool force) {
        const RunState& st = monitor.State();
        int filled = st.totalBytes == 0 ? kBarWidth
                                        : static_cast<int>(static_cast<double>(kBarWidth) *
                                                           static_cast<double>(st.sentBytes) /
                                                           static_cast<double>(st.totalBytes));
        if (filled > kBarWidth)
            filled = kBarWidth;
        std::string bar = "[";
        bar += Paint(kGreen, std::string(static_cast<size_t>(filled), '#'));
        bar.append(static_cast<size_t>(kBarWidth - filled), '-');
        bar += "] ";
        bar += Figures(monitor);
        if (force && "\r\x1b[K" + bar == lastBar_)
            return;
        lastBar_ = "\r\x1b[K" + bar;
        out_ << lastBar_;
        out_.flush();
        barShown_ = true;
    }

    std::ostream& out_;
    std::ostream& err_;
    HumanStyle style_;
    bool barShown_ = false;
    std::string lastBar_;
    int64_t lastDrawMs_ = 0;
    std::optional<int64_t> lastLineMs_;
    uint64_t lastLineBytes_ = 0;
};

class JsonRenderer final : public Renderer {
public:
    JsonRenderer(std::ostream& out, int64_t startMs) : out_(out), startMs_(startMs) {}

    void Begin(const RunInfo& info) override {
        std::string s = "{\"event\":\"begin\",\"tool\":\"kavo-flash\",\"version\":" +
                        JsonString(info.toolVersion) +
                        ",\"library\":" + JsonString(info.libraryPath) + ",\"packages\":[";
        for (size_t i = 0; i < info.packages.size(); ++i) {
            if (i)
                s += ",";
            s += info.packages[i].empty() ? "null" : JsonString(info.packages[i]);
        }
        s += "],\"pit\":" + (info.pitPath.empty() ? std::string("null") : JsonString(info.pitPath));
        s += ",\"repartition\":" + std::string(info.repartition ? "true" : "false");
        s += ",\"transfer_param_a\":" + std::to_string(info.transferParamA);
        s += ",\"transfer_param_b\":" + std::to_string(info.transferParamB) + "}";
        Emit(s);
    }

    void WaitingForPort(double budgetSeconds, const std::string& portHint) override {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", budgetSeconds);
        Emit("{\"event\":\"waiting_for_port\",\"budget_s\":" + std::string(buf) +
             ",\"port\":" + (portHint.empty() ? std::string("null") : JsonString(portHint)) + "}");
    }

    void OnEvent(const Event& event, const FlashMonitor& monitor, int64_t nowMs) override {
        const RunState& st = monitor.State();
        std::string t = TimeField(nowMs);
        switch (event.kind) {
        case Event::Port:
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
            bool atEnd = st.sentBytes >= st.totalBytes;
            bool newLabel = st.label != lastLabel_;
            if (!atEnd && !newLabel && lastProgressMs_ && nowMs - *lastProgressMs_ < 250)
                break;
            lastProgressMs_ = nowMs;
            lastLabel_ = st.label;
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.0f", monitor.Throughput());
            double left = monitor.SecondsLeft();
            char eta[32];
            std::snprintf(eta, sizeof eta, "%.1f", left);
            Emit("{\"event\":\"progress\"," + t + ",\"bytes\":" + std::to_string(st.sentBytes) +
                 ",\"total\":" + std::to_string(st.totalBytes) +
                 ",\"label\":" + JsonString(st.label) + ",\"rate_bps\":" + rate +
                 ",\"eta_s\":" + (left >= 0 ? std::string(eta) : std::string("null")) + "}");
            break;
        }
        case Event::Error:
            Emit("{\"event\":\"library_error\"," + t + ",\"stage\":" +
                 JsonString(StageId(event.stage)) + ",\"code\":" + std::to_string(event.value) +
                 ",\"text\":" + JsonString(event.text) + "}");
            break;
        case Event::EndNotice:
            Emit("{\"event\":\"end_notice\"," + t + "}");
            break;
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
        std::snprintf(rate, sizeof rate, "%.0f",
                      seconds > 0 ? static_cast<double>(st.sentBytes) / seconds : 0.0);
        std::string files = "[";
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

    void Interrupted(const RunState& st, const std::string& phoneState, int64_t nowMs) override {
        Emit("{\"event\":\"interrupted\"," + TimeField(nowMs) + ",\"stage\":" +
             JsonString(StageId(st.stage)) + ",\"bytes\":" + std::to_string(st.sentBytes) +
             ",\"total_bytes\":" + std::to_string(st.totalBytes) + ",\"exit_code\":" +
             std::to_string(kExitInterrupted) + ",\"phone_state\":" + JsonString(phoneState) + "}");
    }

    void ToolError(int exitCode, const std::string& headline, const std::string& detail) override {
        Emit("{\"event\":\"result\",\"ok\":false,\"exit_code\":" + std::to_string(exitCode) +
             ",\"class\":" + JsonString(ExitCodeName(exitCode)) +
             ",\"message\":" + JsonString(headline) + ",\"detail\":" + JsonString(detail) + "}");
    }

private:
    std::string TimeField(int64_t nowMs) const {
        char buf[48];
        std::snprintf(buf, sizeof buf, "\"t\":%.3f",
                      static_cast<double>(nowMs - startMs_) / 1000.0);
        return buf;
    }
    void Emit(const std::string& line) {
        out_ << line << "\n";
        out_.flush();
    }

    std::ostream& out_;
    int64_t startMs_;
    std::optional<int64_t> lastProgressMs_;
    std::string lastLabel_;
};

} // namespace

std::unique_ptr<Renderer> MakeHumanRenderer(std::ostream& out, std::ostream& err,
                                            HumanStyle style) {
    return std::make_unique<HumanRenderer>(out, err, style);
}

std::unique_ptr<Renderer> MakeJsonRenderer(std::ostream& out, int64_t startMs) {
    return std::make_unique<JsonRenderer>(out, startMs);
}

bool WantColor(bool isTerminal, const char* noColorEnv) {
    return isTerminal && (noColorEnv == nullptr || *noColorEnv == '\0');
}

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
