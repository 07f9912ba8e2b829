// The run of one download that both kavo-host programs share: only portable code lives here.
// Argument handling, the calls through the exports in their fixed order, and the time limit.
// The platform mains (posix/main.cpp, win32/main.cpp) bring the library, the message window and
// its loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_common.h"
#include "kavo_exports.h"

namespace kavohost {

// Parses the arguments, printing the reason and usage on error or the usage for --help.
// Returns the exit status when the program ends here, nothing when it goes on.
std::optional<int> HandleArguments(const std::vector<std::wstring>& args, HostOptions& options);

// Prints what was tried when no library could be loaded; returns the exit status.
int LibraryNotLoaded(const std::string& tried);

// Create, Init (unless skipped), SetOption, the paths, StartDownload, runLoop until the final
// message, EndDownload, Destroy. A watchdog ends the process with kExitTimeout when the run
// outlasts options.timeoutSeconds; onTimeout runs just before that, under the watchdog's lock.
// Returns the exit status of a run that ended in time.
int RunDownload(const kavotools::KavoExports& exports, HWND window, const HostOptions& options,
                const RunTracker& tracker, const std::function<void()>& runLoop,
                const std::function<void()>& onTimeout);

} // namespace kavohost
