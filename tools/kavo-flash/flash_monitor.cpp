// FlashMonitor: the library's messages as run state, events and a verdict (portable).
#include "flash_monitor.h"

#include "format/package.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavoflash {

namespace {

// compare clips the range to the length of s, so a text shorter than the prefix simply compares
// unequal: "Rqt" against "Rqt ID:" gives false, with no length check needed and no substring
// copied.
bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// "Rqt ID: 102 Fail. (Res: 0x00000000)" -> 102 and 0.
bool ParseRequestFailure(const std::string& text, int& request, unsigned long& res) {
    // Both fields have to convert for a result of 2; a text that stops matching after the request
    // number gives 1 and counts as no request failure, though request may already have been
    // overwritten. The output types must stay int and unsigned long to match %d and %lX.
    return std::sscanf(text.c_str(), "Rqt ID: %d Fail. (Res: 0x%lX)", &request, &res) == 2;
}

// " (Line: 194)" -> 194; the %s in front of it is an empty string-table text.
int ParseLineNumber(const std::string& text) {
    // Returning 0 for a text without the marker matters to Explain, which reads 0 as "the library
    // used its own words" and a non-zero number as a file that could not be opened.
    size_t at = text.find("(Line: ");
    if (at == std::string::npos)
        return 0;
    // 7 is the length of "(Line: ", so atoi starts at the first digit and stops at the closing
    // bracket.
    return std::atoi(text.c_str() + at + 7);
}

// The names are set in brackets behind the number in Explain's headlines; the default keeps such a
// sentence whole when the text carries a number outside 100 to 103.
const char* RequestName(int request) {
    switch (request) {
    case 100:
        return "session start";
    case 101:
        return "partition table";
    case 102:
        return "file transfer";
    case 103:
        return "end of session";
    default:
        return "unknown request";
    }
}

// A port that is unset, zero or negative has no usable number, so the general phrase stands in and
// messages avoid "COM0" or "COM-1". Explain, Outcome and CurrentWait build their sentences on it.
std::string PortName(const std::optional<int>& port) {
    if (!port || *port <= 0)
        return "the download port";
    return "COM" + std::to_string(*port);
}

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// stage added later; the return behind it covers a value outside the enum. The results are string
// literals, which callers must not free.
const char* StageId(Stage stage) {
    switch (stage) {
    case Stage::WaitingForPort:
        return "waiting_for_port";
    case Stage::Starting:
        return "starting";
    case Stage::Analysis:
        return "analysis";
    case Stage::Connect:
        return "connect";
    case Stage::Initialize:
        return "initialize";
    case Stage::SetPit:
        return "set_pit";
    case Stage::GetPit:
        return "get_pit";
    case Stage::Transfer:
        return "transfer";
    case Stage::EndSession:
        return "end_session";
    case Stage::Done:
        return "done";
    }
    return "unknown";
}

// Outcome also puts these titles behind "The run stopped while " in its fallback headline, so a
// reworded title changes that sentence too.
const char* StageTitle(Stage stage) {
    switch (stage) {
    case Stage::WaitingForPort:
        return "Waiting for the download port";
    case Stage::Starting:
        return "Starting the download engine";
    case Stage::Analysis:
        return "Checking packages";
    case Stage::Connect:
        return "Connecting to the phone";
    case Stage::Initialize:
        return "Starting the session";
    case Stage::SetPit:
        return "Writing the partition table";
    case Stage::GetPit:
        return "Reading the partition table";
    case Stage::Transfer:
        return "Writing firmware";
    case Stage::EndSession:
        return "Ending the session";
    case Stage::Done:
        return "Done";
    }
    return "?";
}

// Gives each exit code a fixed word; a number outside the list yields "unknown" rather than a null
// pointer, so the result can be printed without a check.
const char* ExitCodeName(int code) {
    switch (code) {
    case kExitOk:
        return "ok";
    case kExitToolError:
        return "tool-error";
    case kExitUsage:
        return "usage";
    case kExitNoDevice:
        return "no-device";
    case kExitPackageCheck:
        return "package-check-failed";
    case kExitTransferFailed:
        return "transfer-failed";
    case kExitInterrupted:
        return "interrupted";
    default:
        return "unknown";
    }
}

// The position in packages is the slot number: Outcome looks at index 3 for slot 3, and an empty
// string marks a slot without a package. Both times start at nowMs, so durations have a base
// before the first message arrives.
FlashMonitor::FlashMonitor(int64_t nowMs, std::vector<std::string> packages, bool repartition)
    : packages_(std::move(packages)), repartition_(repartition) {
    state_.startMs = nowMs;
    state_.lastMs = nowMs;
}

// Moves the run to a stage and gives one StageBegin, or nothing if the run is there already. That
// lets several messages announce the same stage: "COM PORT" and the engine's first line both enter
// Starting, and the second adds no event.
std::vector<Event> FlashMonitor::EnterStage(Stage stage) {
    if (state_.stage == stage)
        return {};
    state_.stage = stage;
    Event e(Event::StageBegin);
    e.stage = stage;
    return {e};
}

// Appends to the handler's list, so the stage change keeps its place behind events the handler has
// already put out.
void FlashMonitor::Enter(Stage stage, std::vector<Event>& out) {
    for (auto& e : EnterStage(stage))
        out.push_back(std::move(e));
}

// The note is stamped with the stage at the time of the call, so a handler that wants it under a
// new stage has to call Enter first.
void FlashMonitor::Note(std::string line, std::vector<Event>& out) const {
    Event e(Event::Note);
    e.stage = state_.stage;
    e.text = std::move(line);
    out.push_back(std::move(e));
}

// A message number without a row gives nullptr, which OnMessage takes as "record it and report
// nothing". A new message kind needs a row here besides its handler.
FlashMonitor::Handler FlashMonitor::HandlerFor(unsigned msg) {
    struct Row {
        unsigned msg;
        Handler handler;
    };
    static constexpr Row kHandlers[] = {
        {DLMSG_START, &FlashMonitor::OnStart},       {DLMSG_COMPLETED, &FlashMonitor::OnCompleted},
        {DLMSG_PROGRESS, &FlashMonitor::OnProgress}, {DLMSG_ERROR, &FlashMonitor::OnError},
        {DLMSG_LOG, &FlashMonitor::OnLog},           {DLMSG_END_NOTICE, &FlashMonitor::OnEndNotice},
    };
    for (const Row& row : kHandlers)
        if (row.msg == msg)
            return row.handler;
    return nullptr;
}

// Entry point for the library's messages: it records the message, passes it to one handler, and
// returns the events in the order the handler produced them. An empty list is normal, for instance
// for the quiet log lines.
std::vector<Event> FlashMonitor::OnMessage(unsigned msg, const std::string& text, int64_t lParam,
                                           int64_t nowMs) {
    // The last message is recorded before the lookup, so numbers without a handler count too.
    // CurrentWait later reads lastMsg and lastText to tell apart the waits inside the transfer
    // stage.
    state_.lastMs = nowMs;
    state_.lastMsg = msg;
    state_.lastText = text;
    std::vector<Event> out;
    if (Handler handler = HandlerFor(msg))
        (this->*handler)(Message{text, lParam, nowMs}, out);
    return out;
}

namespace {

// The library's fixed log lines and what each means for the run: a stage that begins, a note
// for a person, the start of an MD5 check, or nothing worth showing.
enum class LogAction { Stage, Note, Md5Check, Quiet };
// A row with LogAction::Note must set note, because OnLog turns it into a std::string and a null
// pointer there is undefined behaviour. The stage default has no effect in rows with another
// action.
struct LogLine {
    const char* text;
    LogAction action;
    Stage stage = Stage::Starting; // the stage that begins (LogAction::Stage)
    const char* note = nullptr;    // the note's text (LogAction::Note)
};
// Texts are compared whole, so spelling, dots and leading blanks must stay exactly as the library
// sends them. The quiet rows are needed as well: during the transfer OnLog takes a line not found
// here for a file name, so dropping "Copy done" would add a file of that name to the list.
constexpr LogLine kLogLines[] = {
    {.text = "File analysis..", .action = LogAction::Stage, .stage = Stage::Analysis},
    {.text = "SetupConnection..", .action = LogAction::Stage, .stage = Stage::Connect},
    {.text = "Initialzation..", .action = LogAction::Stage, .stage = Stage::Initialize},
    {.text = "Set PIT file..", .action = LogAction::Stage, .stage = Stage::SetPit},
    {.text = "DO NOT TURN OFF TARGET!!",
     .action = LogAction::Note,
     .note = "Do not turn off the phone or unplug the cable."},
    {.text = "Get PIT for mapping..", .action = LogAction::Stage, .stage = Stage::GetPit},
    {.text = "Enter CS for MD5..", .action = LogAction::Md5Check},
    {.text = "Check MD5.. Do not unplug the cable..",
     .action = LogAction::Note,
     .note = "Checking the MD5 digest of a package (do not unplug the cable)..."},
    // Sent only after the digest matched; the "finished Sucessfully" line before the comparison
    // says nothing about the result.
    {.text = "Leave CS..", .action = LogAction::Note, .note = "MD5 digest matches."},
    {.text = " Please wait..", .action = LogAction::Quiet},
    {.text = "Checking MD5 finished Sucessfully..", .action = LogAction::Quiet},
    {.text = "MD5 checking finished Sucessfully..", .action = LogAction::Quiet},
    {.text = "Copy modem binary from AP to QSC.",
     .action = LogAction::Note,
     .note = "The phone copies the modem image to the modem chip."},
    {.text = "Please wait about 1 min.",
     .action = LogAction::Note,
     .note = "This takes about a minute; do not unplug the cable."},
    {.text = "Copy done", .action = LogAction::Note, .note = "Modem image copied."},
};

// The port number follows directly after this prefix, so OnLog reads it at the prefix's length; a
// change to the text moves both the match and the place of the number.
constexpr char kEnginePrefix[] = "Kavo v.3 engine (ID:";

} // namespace

// Tries the port message, then the engine line, then the table of fixed lines, and returns at the
// first match. What is left is a file name or free text, depending on the stage, so the order of
// these tests decides the meaning of a line.
void FlashMonitor::OnLog(const Message& m, std::vector<Event>& out) {
    if (m.text == "COM PORT") {
        // The value is stored even when it is zero or negative: Outcome reads those as a failed
        // port search, while an unset comPort means that no port message has come yet.
        state_.comPort = static_cast<int>(m.lParam);
        state_.portFoundMs = m.nowMs;
        Event e(Event::Port);
        e.value = m.lParam;
        out.push_back(e);
        Enter(Stage::Starting, out);
        return;
    }
    // A port already set to zero or a negative number also counts as known, so this line does not
    // overwrite the result of a search that found nothing.
    if (StartsWith(m.text, kEnginePrefix)) {
        // The engine's first line carries the port number too; it stands in for a "COM PORT"
        // message that went to another window.
        if (!state_.comPort) {
            // atoi reads the digits behind the prefix and stops at the first other character:
            // "ID:7)" gives 7. Without digits it gives 0, which the rest of the class treats as no
            // port.
            state_.comPort = std::atoi(m.text.c_str() + std::strlen(kEnginePrefix));
            state_.portFoundMs = m.nowMs;
            Event e(Event::Port);
            e.value = *state_.comPort;
            out.push_back(e);
        }
        Enter(Stage::Starting, out);
        return;
    }
    for (const LogLine& line : kLogLines) {
        if (m.text != line.text)
            continue;
        switch (line.action) {
        case LogAction::Stage:
            Enter(line.stage, out);
            break;
        case LogAction::Note:
            Note(line.note, out);
            break;
        case LogAction::Md5Check:
            // Counts the checks that have begun. Explain uses the count to name the package when a
            // digest does not match, so the increment must happen at the start of a check, before
            // its error can arrive.
            ++md5ChecksSeen_;
            break;
        case LogAction::Quiet:
            break;
        }
        return;
    }
    if (state_.stage == Stage::Transfer) {
        // Any other line of the transfer names the file whose transfer begins.
        state_.files.push_back(m.text);
        state_.label.clear(); // the new file's label comes with its first progress
        Event e(Event::File);
        e.stage = state_.stage;
        e.text = m.text;
        // Taken after the name was added, so the first file carries 1, not 0.
        e.value = static_cast<int64_t>(state_.files.size());
        out.push_back(std::move(e));
    } else if (!m.text.empty()) {
        // Outside the transfer an unlisted line is passed on as a note in the library's own words,
        // so new texts still reach the user; empty ones are dropped.
        Note(m.text, out);
    }
}

void FlashMonitor::OnStart(const Message& m, std::vector<Event>& out) {
    // The cast takes the value modulo 2^32, so a total that arrives as a negative 32-bit number
    // comes out right: -1294967296 becomes 3000000000 bytes.
    state_.totalBytes = static_cast<uint32_t>(m.lParam);
    state_.sentBytes = 0;
    // Start of the period that Throughput measures. Entering Transfer also changes how later
    // messages are read: OnProgress begins to take byte counts and OnLog begins to take file
    // names.
    state_.transferStartMs = m.nowMs;
    Enter(Stage::Transfer, out);
}

void FlashMonitor::OnProgress(const Message& m, std::vector<Event>& out) {
    // Before DLMSG_START has opened the transfer a progress value is no count of firmware bytes,
    // so it must not reach sentBytes, from which Explain decides whether any firmware was written.
    if (state_.stage != Stage::Transfer) {
        // "Set Partition" (lParam 0) opens the partition-table upload.
        if (m.text == "Set Partition")
            Enter(Stage::SetPit, out);
        return;
    }
    // The message carries the running total, not a step, so it is assigned rather than added, with
    // the same 32-bit cast as the total in OnStart.
    state_.sentBytes = static_cast<uint32_t>(m.lParam);
    state_.lastProgressMs = m.nowMs;
    state_.label = m.text;
    out.push_back(Event(Event::Progress, state_.stage));
}

void FlashMonitor::OnError(const Message& m, std::vector<Event>& out) {
    // The failure is explained at once because the wording depends on the current stage, file,
    // label and MD5 count, which later messages change. The stage itself stays as it is: an error
    // alone does not end the run.
    Failure f = Explain(static_cast<int>(m.lParam), m.text);
    state_.errors.push_back(f);
    // Kept beyond this message so that a later error with another code can quote the refusal that
    // came before it.
    if (StartsWith(m.text, "Rqt ID:"))
        state_.lastRequestFailure = m.text;
    Event e(Event::Error);
    e.stage = state_.stage;
    e.text = m.text;
    e.value = m.lParam;
    out.push_back(std::move(e));
}

void FlashMonitor::OnEndNotice(const Message&, std::vector<Event>& out) {
    state_.endNotice = true;
    // Remembers how many errors there were before the end step, so that OnCompleted can tell
    // whether the step itself added one.
    state_.errorsAtEndNotice = state_.errors.size();
    Enter(Stage::EndSession, out);
    out.push_back(Event(Event::EndNotice, state_.stage));
}

// The same message can arrive twice. With one error at the end notice and still one now, the first
// "Completed.." marks success and gives no event; the next one finishes the run. With two errors
// now, or with no end notice at all, the first one already finishes it and sessionCompleted stays
// false.
void FlashMonitor::OnCompleted(const Message& m, std::vector<Event>& out) {
    // An error after the end notice (the second end request failed) means the end step never
    // completed: this "Completed.." is the worker's final one.
    if (state_.endNotice && !state_.sessionCompleted && !finished_ &&
        state_.errors.size() == state_.errorsAtEndNotice) {
        // The end-of-session step's own "Completed..": the port is closed; the worker's final
        // message follows.
        state_.sessionCompleted = true;
        // The session's time stops here, so the wait for the worker's final message is not counted
        // in SessionSeconds; the check further down keeps this earlier time.
        state_.endMs = m.nowMs;
        return;
    }
    finished_ = true;
    if (!state_.endMs)
        state_.endMs = m.nowMs;
    // Has to be saved before the stage becomes Done, since Outcome picks its explanation by the
    // stage in which the run stopped. Done is set directly, without a StageBegin, because the
    // Finished event announces it.
    state_.stageBeforeDone = state_.stage;
    state_.stage = Stage::Done;
    out.push_back(Event(Event::Finished, Stage::Done));
}

// Picks exit code, headline and detail from the library's code first, then from the text and the
// stage, because one code covers different faults in different stages. It changes no state, and a
// break from a nested branch still reaches the common ending below the switch.
Failure FlashMonitor::Explain(int code, const std::string& text) const {
    Failure f;
    f.stage = state_.stage;
    f.errorCode = code;
    const std::string port = PortName(state_.comPort);
    // The label is empty between a file's first line and its first progress message; the bracketed
    // part is then left out instead of naming the previous file's partition.
    const std::string label = state_.label.empty() ? "" : " (partition " + state_.label + ")";
    const std::string file = state_.files.empty() ? "a file" : state_.files.back();

    int request = 0;
    unsigned long res = 0;
    switch (code) {
    case 0:
        // The text is tried before the stage because it names the request exactly. "Rqt ID: 102
        // Fail. (Res: 0x00000000)" gives request 102 and result 0, hence "The phone did not answer
        // request 102 (file transfer)."
        if (ParseRequestFailure(text, request, res)) {
            f.exitCode = kExitTransferFailed;
            if (res == 0xFFFFFFFFul)
                f.headline = "The phone refused request " + std::to_string(request) + " (" +
                             RequestName(request) + ").";
            else if (res == 0)
                f.headline = "The phone did not answer request " + std::to_string(request) + " (" +
                             RequestName(request) + ").";
            else
                f.headline = "The phone answered request " + std::to_string(request) + " (" +
                             RequestName(request) + ") with a reply for another request.";
            f.detail = "The download session broke off; put the phone back into download mode "
                       "and flash again.";
        } else if (state_.stage == Stage::Connect || state_.stage == Stage::Starting) {
            f.exitCode = kExitNoDevice;
            f.headline = "Could not open " + port + " or exchange the greeting with the phone.";
            f.detail = state_.comPort && *state_.comPort > 0
                           ? "The port was listed but could not be opened (11 attempts, one "
                             "second apart), or nothing answered on it. Check the cable, that no "
                             "other program holds the port, and that the phone is in download "
                             "mode."
                           : "No download port was found, so there was nothing to open.";
        } else if (state_.stage == Stage::EndSession || state_.stage == Stage::Transfer) {
            // Transfer is included because the stage stays there until an end notice moves it on,
            // so a failed end request may be reported under either stage.
            f.exitCode = kExitTransferFailed;
            f.headline = "The phone did not accept the end of the session.";
            f.detail = "All data was sent, but the phone did not confirm the end of the session; "
                       "flash again before restarting the phone.";
        } else {
            f.exitCode = kExitTransferFailed;
            f.headline = "Connection or protocol failure.";
            f.detail = "The phone refused a request or stopped answering.";
        }
        break;
    case 1: {
        // " (Line: 343)" gives 343, which leads to the "could not be opened" branches; a text
        // without a number gives 0 and can count as the library's own words.
        int line = ParseLineNumber(text);
        // The library's own words (not the "(Line: n)" of a file that cannot be opened): a
        // package, a one-click library or a table file it refused, before the phone was used.
        const bool ownWords = !text.empty() && line == 0;
        if (ownWords && (state_.stage == Stage::Analysis || state_.stage == Stage::SetPit)) {
            f.exitCode = kExitPackageCheck;
            if (state_.stage == Stage::SetPit) {
                f.headline = "The partition-table file was refused: " + text + ".";
                f.detail = "Give the phone's partition-table file (kavo-flash pit FILE shows "
                           "one); the phone's partition table was not changed.";
                break;
            }
            f.headline = "A package was refused: " + text + ".";
            const std::string nothing = " Nothing was sent to the phone.";
            // Known texts are told apart by how they begin, except the one-click text, which is
            // searched for anywhere. A text that fits none of them still appears in the headline
            // and gets the general advice.
            if (StartsWith(text, "File name too long"))
                f.detail = "Names of package files must have 31 characters or fewer to fit the "
                           "library's records: rename the file and build the package again." +
                           nothing;
            else if (StartsWith(text, "Package truncated") || StartsWith(text, "Bad tar header"))
                f.detail = "The package is cut short or damaged: download or build it again "
                           "(kavo-flash list shows where it breaks)." +
                           nothing;
            else if (StartsWith(text, "File too large"))
                f.detail = "The library counts package offsets and sizes in 32 bits: packages "
                           "and their files must stay below 4 GiB; split the package." +
                           nothing;
            else if (StartsWith(text, "Unknown package type"))
                f.detail = "The library tells a package's kind by the last three letters of its "
                           "name: rename it to end in tar, bin or md5." +
                           nothing;
            else if (text.find("one-click slot") != std::string::npos)
                f.detail = "The one-click library file is cut short or its trailer is wrong: "
                           "build it again with kavo-oneclick." +
                           nothing;
            else
                f.detail = "Fix the package and try again." + nothing;
            break;
        }
        if (state_.stage == Stage::Analysis) {
            f.exitCode = kExitPackageCheck;
            // The number in the text is what tells the kind of file. A number not listed here
            // falls back to the plain word "package", so the headline stays true, only less exact.
            const char* kind = line == 194   ? "tar package"
                               : line == 343 ? "raw image"
                               : line == 442 ? "MD5 package"
                                             : "package";
            f.headline = std::string("A ") + kind + " could not be opened.";
            f.detail = "Check the path and the read permission; nothing was sent to the phone.";
        } else if (state_.stage == Stage::SetPit) {
            f.exitCode = kExitPackageCheck;
            f.headline = "The partition-table file could not be opened.";
            f.detail = "Check the --pit path and its read permission; the phone's partition "
                       "table was not changed.";
        } else if (state_.stage == Stage::Transfer) {
            f.exitCode = kExitTransferFailed;
            f.headline = "A package file could not be opened again for the transfer.";
            f.detail = "The file was moved, removed or locked while the download ran; the phone "
                       "holds a partial firmware. Flash again.";
        } else {
            f.exitCode = kExitTransferFailed;
            f.headline = "A file could not be opened.";
            f.detail = "Check the paths given on the command line.";
        }
        break;
    }
    case 2:
        f.exitCode = kExitTransferFailed;
        // This text overrides the exit code set just above: the package and the table disagree,
        // which the user can mend on the computer, so it is reported as a package check and not as
        // a failed transfer.
        if (StartsWith(text, "Not in partition table:")) {
            // The package's names and the phone's table disagree: a local problem.
            f.exitCode = kExitPackageCheck;
            f.headline = text + ": the phone's partition table names no partition for it.";
            f.detail = "Rename the file to the file name its partition has in the table, or "
                       "leave it out (compare kavo-flash list with kavo-flash pit).";
            // OnStart sets sentBytes to zero, so a zero here means that no progress beyond the
            // start was reported. A mismatch at the first file gives "No firmware was written.";
            // at a later file the user is warned of a partial firmware.
            f.detail += state_.sentBytes == 0
                            ? " No firmware was written."
                            : " The files before it were written: the phone holds a partial "
                              "firmware, flash again once the names agree.";
            break;
        }
        if (state_.stage == Stage::SetPit) {
            f.headline = "The phone refused the partition-table upload.";
            f.detail = "The phone's partition table was not changed. Check that the --pit file "
                       "is a partition table for this phone.";
        } else if (state_.stage == Stage::GetPit) {
            f.headline = "Reading the phone's partition table failed.";
            f.detail = "The phone stopped answering while it sent its partition table; nothing "
                       "was written. Reconnect and try again.";
        } else {
            f.headline = "The phone refused a transfer request for " + file + label + ".";
            f.detail = "If the file is not named in the phone's partition table its transfer "
                       "cannot be sized; compare the package's names (kavo-flash list) with the "
                       "table (kavo-flash pit). Otherwise the phone rejected the data; flash "
                       "again.";
        }
        break;
    case 3:
        f.exitCode = kExitTransferFailed;
        f.headline = "Sending the data of " + file + label + " failed.";
        f.detail = "A chunk could not be written or was not acknowledged: the cable was pulled, "
                   "the phone restarted, or it stopped answering. That partition is incomplete; "
                   "put the phone back into download mode and flash again.";
        break;
    case 4:
        f.exitCode = kExitTransferFailed;
        f.headline = "The phone did not accept the uploaded partition table.";
        f.detail = "The table was sent but the phone rejected it; check that the --pit file "
                   "matches this phone before flashing again.";
        break;
    case 5:
        f.exitCode = kExitPackageCheck;
        f.headline = "No memory for the MD5 check (it needs a 10 MiB buffer).";
        f.detail = "Close other programs and try again; nothing was sent to the phone.";
        break;
    case 6: {
        f.exitCode = kExitPackageCheck;
        std::string which = "A package";
        int seen = 0;
        // Finds the package by counting: the error does not carry a slot, so the n-th check begun
        // is matched with the n-th MD5 package in slot order. With kinds tar, md5, md5 and two
        // checks seen, the tar is passed over, the first md5 makes seen 1, and the second makes it
        // 2 and is named.
        for (const auto& p : packages_) {
            // The order of the tests matters: seen must grow for MD5 packages alone, and the short
            // circuit keeps empty slots and other kinds out of the count. If no check was seen,
            // nothing matches and the headline says "A package".
            if (!p.empty() && kavo::package::KindFromName(p) == kavo::package::Kind::Md5 &&
                ++seen == md5ChecksSeen_) {
                which = "Package " + p;
                break;
            }
        }
        f.headline = "MD5 check failed: " + which + " does not match its MD5 line.";
        if (!text.empty())
            f.headline = "MD5 check failed: " + which + ": " + text + ".";
        f.detail = "The package was changed or damaged after its MD5 line was written; nothing "
                   "was sent to the phone. Get or build the package again (kavo-flash list "
                   "shows both digests).";
        break;
    }
    case 7:
        f.exitCode = kExitTransferFailed;
        f.headline = "The phone did not give its partition table.";
        f.detail = repartition_ ? "The phone refused to send its partition table after the new "
                                  "one was written; flash again with the same --pit file."
                                : "The phone refused to send its partition table; it may have "
                                  "none yet: flash with --repartition and a --pit file.";
        break;
    default:
        f.exitCode = kExitTransferFailed;
        f.headline = "The library reported error code " + std::to_string(code) + ".";
        f.detail = "This code is not one the library is known to send.";
        break;
    }
    // Code 0 is left out because its own text is the refusal or is explained by stage. The three
    // stages named are those where an earlier refused request can shed light on the error at hand.
    if (!state_.lastRequestFailure.empty() && code != 0 &&
        (state_.stage == Stage::SetPit || state_.stage == Stage::GetPit ||
         state_.stage == Stage::Transfer))
        f.detail += " The phone's last refusal: " + state_.lastRequestFailure + ".";
    return f;
}

// An empty result means success. The verdict goes from the surest evidence to the weakest: the
// confirmed end of the session, a port search that found nothing, an error reported in the last
// stage, and at last a guess from the stage alone.
std::optional<Failure> FlashMonitor::Outcome() const {
    // Errors collected on the way do not matter once the end step has completed, since the library
    // may go on after some of them.
    if (state_.sessionCompleted)
        return std::nullopt;

    // The stage in which the run ended; "Completed.." hides it behind Done.
    const Stage at = state_.stage == Stage::Done ? state_.stageBeforeDone : state_.stage;
    // A package that fails its check fails the run before the port is ever used, so that is
    // the news even when no phone was found.
    if (state_.comPort && *state_.comPort <= 0 && at != Stage::Analysis) {
        Failure f;
        f.exitCode = kExitNoDevice;
        // The library goes on to its first steps without a port and fails where it opens one:
        // the run is reported at the stage it was shown to end in.
        f.stage = at == Stage::Done ? Stage::WaitingForPort : at;
        // The library's code is kept for the record although the headline comes from the port
        // search, which is the cause behind that later error.
        if (!state_.errors.empty())
            f.errorCode = state_.errors.back().errorCode;
        // A negative port stands for a missing serial-port map and zero for a search that ran out
        // of time; the two need different advice.
        if (*state_.comPort < 0) {
            f.headline = "No phone found: the serial-port map does not exist.";
            f.detail = "The library found no serial-port map (the registry's serial-port list "
                       "on Windows, the directory named by KAVO3HOME_SERIALCOMM on Linux). On "
                       "Linux, --port /dev/ttyACM0 names the phone's port directly.";
        } else {
            f.headline = "No phone found: no download port appeared within the search time.";
            f.detail = "Put the phone into download mode (AT+QRX? over its AT port does it), "
                       "connect the cable and try again. On Linux, --port /dev/ttyACM0 names "
                       "the phone's port directly.";
        }
        return f;
    }

    // The last error belongs to the failed step unless the run went on after it (a refused
    // request during the session start does not stop the run).
    if (!state_.errors.empty() && state_.errors.back().stage == at)
        return state_.errors.back();

    // Reached when the last stage left no error of its own, so the stage is the only clue to what
    // went wrong. At Analysis, for example, silence is read as a package name with an unknown
    // ending.
    Failure f;
    f.stage = at;
    switch (f.stage) {
    case Stage::Analysis:
        f.exitCode = kExitPackageCheck;
        f.headline = "A package was refused: its name ends in none of tar, bin and md5.";
        f.detail = "The library tells the kind of a package by the last three letters of its "
                   "name; nothing was sent to the phone.";
        break;
    case Stage::Connect:
        f.exitCode = kExitNoDevice;
        f.headline = "No phone in download mode answered on " + PortName(state_.comPort) + ".";
        f.detail = "Something holds the port but did not give the download-mode reply to the "
                   "greeting. Check that the phone is in download mode and that no other "
                   "program uses the port.";
        break;
    case Stage::Transfer: {
        // The size is tested before the index, as the list may hold fewer than four entries; an
        // empty entry means that slot 3 was not used.
        bool slot3 = packages_.size() > 3 && !packages_[3].empty();
        f.exitCode = kExitTransferFailed;
        if (slot3) {
            f.headline = "The package in slot 3 cannot be transferred.";
            f.detail = "The library checks a slot 3 package but has no transfer for it; the "
                       "packages of slots 0 to 2 were sent. Put the package in slot 0, 1 or 2.";
        } else {
            f.headline = "The transfer ended without a report from the library.";
            f.detail = "Flash again; if it repeats, run with --json and keep the output.";
        }
        break;
    }
    case Stage::WaitingForPort:
    case Stage::Starting:
        f.exitCode = kExitToolError;
        f.headline = "The download engine ended before it started a step.";
        f.detail = "Check that the library matches this tool (kavo-flash --version).";
        break;
    default:
        f.exitCode = kExitTransferFailed;
        f.headline = std::string("The run stopped while ") + StageTitle(f.stage) +
                     " without a report from the library.";
        f.detail = "Flash again; if it repeats, run with --json and keep the output.";
        break;
    }
    return f;
}

// Average rate in bytes per second since the transfer began, or 0 when it is not known. 50000000
// bytes with a start at 1000 ms and the last progress at 11000 ms give 10 seconds and 5000000
// bytes per second.
double FlashMonitor::Throughput() const {
    if (!state_.transferStartMs)
        return 0;
    // Measured up to the last progress message and not to the present, so the rate holds still
    // while the phone is busy. A first message within the same millisecond gives 0 seconds, which
    // the next check keeps out of the division.
    double seconds = static_cast<double>(state_.lastProgressMs - *state_.transferStartMs) / 1000.0;
    if (seconds <= 0)
        return 0;
    return static_cast<double>(state_.sentBytes) / seconds;
}

// -1 means that no estimate is possible. With 200000000 bytes in total, 50000000 sent and 5000000
// per second, the result is 30 seconds.
double FlashMonitor::SecondsLeft() const {
    double rate = Throughput();
    // Stops a count beyond the announced total before the subtraction, and a zero rate before the
    // division.
    if (rate <= 0 || state_.sentBytes > state_.totalBytes)
        return -1;
    return static_cast<double>(state_.totalBytes - state_.sentBytes) / rate;
}

// Counts from the moment the port was found, so time spent waiting for the phone is left out;
// without a port it counts from the start. A running session is measured up to nowMs. A port at
// 2500 ms and an end at 62500 ms give 60 seconds, and a reversed pair gives 0.
double FlashMonitor::SessionSeconds(int64_t nowMs) const {
    int64_t from = state_.portFoundMs.value_or(state_.startMs);
    int64_t to = state_.endMs.value_or(nowMs);
    return to > from ? static_cast<double>(to - from) / 1000.0 : 0.0;
}

// Advice for a run that is broken off, chosen by the stage alone. PhoneStateCode groups the stages
// in the same way, so a change to one grouping belongs in the other too.
std::string PhoneStateAfterInterrupt(const RunState& state) {
    switch (state.stage) {
    case Stage::WaitingForPort:
    case Stage::Starting:
    case Stage::Analysis:
        return "Nothing was sent to the phone; it is as it was.";
    case Stage::Connect:
    case Stage::Initialize:
        return "The phone had begun a download session but nothing was written; it stays in "
               "download mode. Restart it into download mode before the next try.";
    case Stage::SetPit:
        return "The partition table was being written: the phone's partitions may be in an "
               "unknown state. Do not restart it; flash again with --repartition and the same "
               "--pit file.";
    case Stage::GetPit:
        return "The phone was sending its partition table; nothing was written. It stays in "
               "download mode; flash again.";
    case Stage::Transfer: {
        // Until a file's first progress message there is no label, since OnLog clears it with each
        // new file; the general words then avoid blaming the previous partition.
        std::string what = state.label.empty() ? "the current file" : state.label;
        return "The firmware was being written (" + std::to_string(state.sentBytes) + " of " +
               std::to_string(state.totalBytes) + " bytes): " + what +
               " is incomplete and the phone holds a partial firmware. Do not restart it; put "
               "it back into download mode if needed and flash again.";
    }
    case Stage::EndSession:
        return "All data was written and the session was ending; the phone may need a manual "
               "restart.";
    case Stage::Done:
        return "The download had already ended.";
    }
    return "Unknown.";
}

const char* PhoneStateCode(const RunState& state) {
    switch (state.stage) {
    case Stage::WaitingForPort:
    case Stage::Starting:
    case Stage::Analysis:
        return "untouched";
    case Stage::Connect:
    case Stage::Initialize:
        return "in_session";
    case Stage::SetPit:
        return "partition_table_incomplete";
    case Stage::GetPit:
        return "reading_partition_table";
    case Stage::Transfer:
        return "firmware_incomplete";
    case Stage::EndSession:
        return "ending_session";
    case Stage::Done:
        return "done";
    }
    return "unknown";
}

// Tells what the run is waiting for, as a short id, a phrase for people and a limit in seconds; -1
// means no limit, as for the package check, whose time depends on the size of the files.
Wait CurrentWait(const RunState& st, const LibraryWaits& w) {
    // A scale below 1 is taken as 1, so waits can be shortened but not stretched, and a zero
    // cannot reach the division. A reply time of 60000 ms at scale 10 gives 6 seconds.
    const double scale = w.scale >= 1 ? w.scale : 1;
    const auto scaled = [&](double ms) { return ms / scale / 1000.0; };
    const double reply = scaled(w.replyMs);
    const std::string port = PortName(st.comPort);
    // Must come before the switch: after the end step has completed the stage is still EndSession,
    // but the wait is now for the worker's final message. That wait is not divided by the scale.
    if (st.sessionCompleted)
        return {"final_message", "the library's last message", w.finalMessageMs / 1000.0};
    switch (st.stage) {
    case Stage::WaitingForPort:
        return {"port_search", "the phone's download port to appear", scaled(w.portSearchMs)};
    case Stage::Starting:
        return {"engine", "the download engine to start", reply};
    case Stage::Analysis:
        return {"package_check", "the library's check of the packages (it reads them whole)", -1};
    // Two waits follow each other within this stage, opening the port and the answer to the
    // greeting, so their limits are added.
    case Stage::Connect:
        return {"port_open", port + " to open and the phone to answer the greeting",
                scaled(w.openMs) + reply};
    case Stage::Initialize:
        return {"reply", "the phone's reply to the session start", 2 * reply};
    case Stage::SetPit:
        return {"reply", "the phone to accept the partition table", reply};
    case Stage::GetPit:
        return {"reply", "the phone to send its partition table", reply};
    case Stage::Transfer: {
        // The text must stay equal to its row in kLogLines. Whatever message comes next replaces
        // lastText, which ends this wait without a flag of its own.
        if (st.lastMsg == DLMSG_LOG && st.lastText == "Please wait about 1 min.")
            return {"modem_copy", "the phone to copy the modem image to the modem chip", reply};
        const std::string file = st.files.empty() ? "the first file" : st.files.back();
        // A progress message last means that data is on its way and one reply is due. Otherwise
        // the file has just been named or the transfer has just begun, and the request to accept
        // it is allowed two reply times.
        if (st.lastMsg == DLMSG_PROGRESS) {
            std::string what = st.label.empty() ? file : st.label;
            return {"reply", "the phone to acknowledge the data of " + what, reply};
        }
        return {"reply", "the phone to accept the transfer of " + file, 2 * reply};
    }
    case Stage::EndSession:
        return {"reply", "the phone to end the session", reply + scaled(w.endPauseMs)};
    // Leaves the switch for the final return, which also serves a value outside the enum.
    case Stage::Done:
        break;
    }
    return {"final_message", "the library's last message", w.finalMessageMs / 1000.0};
}

} // namespace kavoflash
