// Portable part of the kavo-host programs (Linux and Windows): only portable code lives here.
// Command-line options, the text form of each host message, and the rule that tells the
// worker's final message apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavohost {

struct HostOptions {
    std::wstring library;                 // empty: the default places
    std::optional<std::wstring> slots[4]; // package paths per slot; unset: null argument
    std::optional<std::wstring> pitPath;  // unset: Kavo_SetPitPath is not called
    int32_t repartition = 0;
    int32_t transferParamA = 0;
    int32_t transferParamB = 0;
    bool callInit = true;           // false: Kavo_Init is skipped (one end request only)
    unsigned timeoutSeconds = 1200; // whole run, port search included; 0: no limit
    bool help = false;
};

// Parses args (without the program name). On error returns false with a one-line reason.
bool ParseArguments(const std::vector<std::wstring>& args, HostOptions& options,
                    std::string& error);

// Usage text (several lines, ending with a line feed).
std::string UsageText(const char* programName);

// Name of a message id ("DLMSG_LOG"), or "MSG" for any other id.
const char* MessageName(unsigned id);

// One output line without its line feed: <id> <name> <lParam> "<text>", the text as UTF-8 with
// \" \\ and control characters escaped (\n, \r, \t, \xNN). A null text prints as "".
std::string FormatMessageLine(unsigned id, const wchar_t* text, intptr_t lParam);

// UTF-8 of a wide text (UTF-16 on Windows, UTF-32 on Linux; bad units become U+FFFD).
std::string ToUtf8(const std::wstring& text);
// Wide text of UTF-8 (bad bytes become U+FFFD).
std::wstring FromUtf8(const std::string& text);

// Follows the messages of one download and tells when the worker's own final "Completed.."
// has arrived. The session step sends a "Completed.." of its own right after its end notice;
// the worker's comes after that one, or after any error of the end of session.
class RunTracker {
public:
    // Returns true when this message is the worker's final one.
    bool OnMessage(unsigned id, intptr_t lParam);
    bool SawError() const { return errors_ > 0; }
    unsigned Errors() const { return errors_; }
    bool Finished() const { return finished_; }

private:
    bool stepCompletedPending_ = false;
    unsigned errors_ = 0;
    bool finished_ = false;
};

// Exit status of the host program.
enum ExitStatus : int {
    kExitSuccess = 0,        // the download ran to its end without any DLMSG_ERROR
    kExitDownloadFailed = 1, // the worker finished after at least one DLMSG_ERROR
    kExitUsage = 2,          // bad arguments, library not loadable, export missing
    kExitNotStarted = 3,     // Kavo_StartDownload returned false
    kExitTimeout = 4,        // the final message did not come within the time limit
};

} // namespace kavohost
