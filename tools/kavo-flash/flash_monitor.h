// FlashMonitor: turns the library's host-window messages into the run's state and into events
// for a renderer, and decides the outcome of a run. Portable code only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavo3home.h" // the message ids DLMSG_START ... DLMSG_END_NOTICE

namespace kavoflash {

// Where a run is. The order is the order of a normal run.
enum class Stage {
    WaitingForPort, // Kavo_StartDownload is searching the serial-port map
    Starting,       // port search over, engine built
    Analysis,       // "File analysis.."
    Connect,        // "SetupConnection.."
    Initialize,     // "Initialzation.."
    SetPit,         // "Set PIT file.." (only with repartition)
    GetPit,         // "Get PIT for mapping.."
    Transfer,       // "Firmware update start.."
    EndSession,     // the phone accepted the end of the session
    Done,           // the final "Completed.." arrived
};
const char* StageId(Stage stage);    // "analysis", for JSON
const char* StageTitle(Stage stage); // "Checking packages", for people

// Exit codes of kavo-flash; documented in --help and in the docs.
enum ExitCode : int {
    kExitOk = 0,
    kExitToolError = 1,      // the library could not be loaded or refused to start
    kExitUsage = 2,          // bad command line
    kExitNoDevice = 3,       // no phone in download mode answered
    kExitPackageCheck = 4,   // a package or the partition-table file failed its check
    kExitTransferFailed = 5, // the session with the phone failed after the handshake
    kExitInterrupted = 130,  // Ctrl-C / SIGTERM
};
const char* ExitCodeName(int code); // "ok", "no-device", ...

struct Failure {
    int exitCode = kExitTransferFailed;
    Stage stage = Stage::Starting;
    std::optional<int> errorCode; // lParam of the library's error message, if one came
    std::string headline;         // one line: what failed
    std::string detail;           // what it means and what to do
};

struct Event {
    enum Kind {
        Port,       // value = COM number (0: none listed, -1: no serial-port map)
        StageBegin, // stage = the new stage
        Note,       // text = a line worth showing (MD5 check, modem copy)
        File,       // text = the file name whose transfer begins; value = its index from 1
        Progress,   // state.sent / state.total / state.label changed
        Error,      // value = error code, text = library text (usually empty)
        EndNotice,  // the phone accepted the end of the session
        Finished,   // the run is over; see FlashMonitor::Outcome()
    };
    Kind kind;
    Stage stage = Stage::Starting;
    std::string text;
    int64_t value = 0;

    explicit Event(Kind k, Stage s = Stage::Starting, std::string t = {}, int64_t v = 0)
        : kind(k), stage(s), text(std::move(t)), value(v) {}
};

struct RunState {
    Stage stage = Stage::WaitingForPort;
    Stage stageBeforeDone = Stage::WaitingForPort; // where the run was when it ended
    std::optional<int> comPort;
    uint64_t totalBytes = 0;        // DLMSG_START's lParam
    uint64_t sentBytes = 0;         // last DLMSG_PROGRESS of the transfer
    std::string label;              // the progress label: partition or file name
    std::vector<std::string> files; // file names in the order their transfer began
    std::string lastRequestFailure; // "Rqt ID: ..." text of the latest refused request
    bool endNotice = false;
    size_t errorsAtEndNotice = 0;       // errors reported before the end notice
    bool sessionCompleted = false;      // "Completed.." from the end-of-session step
    int64_t startMs = 0;                // when the monitor was created
    std::optional<int64_t> portFoundMs; // the port search ended (the session's clock starts)
    std::optional<int64_t> endMs;       // the session ended or the run finished
    std::optional<int64_t> transferStartMs;
    int64_t lastMs = 0;          // time of the latest message
    unsigned lastMsg = 0;        // id of the latest message (0: none yet)
    std::string lastText;        // its text
    int64_t lastProgressMs = 0;  // time of the latest transfer progress
    std::vector<Failure> errors; // every error report, in order
};

class FlashMonitor {
public:
    // `packages` holds the path given for each slot 0 to 3 (empty: slot unused); the paths and
    // `repartition` only shape the explanations.
    FlashMonitor(int64_t nowMs, std::vector<std::string> packages, bool repartition);

    // One message as it reached the host window; `text` is the UTF-8 form of wParam's text.
    // Returns the events it produced, in order.
    std::vector<Event> OnMessage(unsigned msg, const std::string& text, int64_t lParam,
                                 int64_t nowMs);

    // For a start that the library refused, or a run cut short by the tool itself.
    void MarkStage(Stage stage) { state_.stage = stage; }

    const RunState& State() const { return state_; }
    bool Finished() const { return finished_; }
    // True after the end-of-session step's "Completed..": the worker's own final message is
    // still to come but the phone is done.
    bool SessionCompleted() const { return state_.sessionCompleted; }

    // The run's verdict: nullopt for success.
    std::optional<Failure> Outcome() const;

    // Throughput over the transfer so far, bytes per second (0 before two samples exist).
    double Throughput() const;
    // Seconds left at the current throughput; negative when unknown.
    double SecondsLeft() const;
    // Seconds from the port search's end to the end of the session (or to nowMs while it
    // runs): the time the verdict line reports.
    double SessionSeconds(int64_t nowMs) const;

private:
    // One message as OnMessage hands it to the handler of its id.
    struct Message {
        const std::string& text;
        int64_t lParam;
        int64_t nowMs;
    };
    using Handler = void (FlashMonitor::*)(const Message& m, std::vector<Event>& out);
    // The handler of a message id; null for ids the library does not send.
    static Handler HandlerFor(unsigned msg);
    void OnLog(const Message& m, std::vector<Event>& out);
    void OnStart(const Message& m, std::vector<Event>& out);
    void OnProgress(const Message& m, std::vector<Event>& out);
    void OnError(const Message& m, std::vector<Event>& out);
    void OnEndNotice(const Message& m, std::vector<Event>& out);
    void OnCompleted(const Message& m, std::vector<Event>& out);

    Failure Explain(int code, const std::string& text) const;
    std::vector<Event> EnterStage(Stage stage);
    void Enter(Stage stage, std::vector<Event>& out);
    void Note(std::string line, std::vector<Event>& out) const;

    RunState state_;
    std::vector<std::string> packages_;
    bool repartition_;
    int md5ChecksSeen_ = 0;
    bool finished_ = false;
};

// What state the phone is left in when the run is stopped at `state`; for Ctrl-C.
std::string PhoneStateAfterInterrupt(const RunState& state);
// The same as a short code for scripts: "untouched", "in_session", "partition_table_incomplete",
// "reading_partition_table", "firmware_incomplete", "ending_session", "done".
const char* PhoneStateCode(const RunState& state);

// The library's waits as this tool knows them, in milliseconds before KAVO3HOME_TIME_SCALE
// divides them: a reply from the phone (the wait for its first byte), the opening of the port
// (11 attempts one second apart), and the port search.
struct LibraryWaits {
    double scale = 1;                // KAVO3HOME_TIME_SCALE
    double replyMs = 120000;         // one reply to one request
    double openMs = 11000 + 500;     // the open attempts and the pause after a successful one
    double portSearchMs = 600000;    // Kavo_StartDownload's search of the serial-port map
    double endPauseMs = 1000 + 1000; // the pauses of the end-of-session step
    double finalMessageMs = 5000;    // this tool's grace for the worker's last message
};

// What the run waits for while no message arrives: `id` for scripts ("reply", "modem_copy",
// "port_open", "port_search", ...), `what` for people, and the most it can last from the
// latest message (or from the start of the port search).
struct Wait {
    std::string id;
    std::string what;
    double limitSeconds = -1; // negative: no limit the tool knows (the package check)
};
// The wait the run is in now, from its state and its latest message. Portable and pure.
Wait CurrentWait(const RunState& state, const LibraryWaits& waits);

} // namespace kavoflash
