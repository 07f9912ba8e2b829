// Device paths. Every absolute path of the daemon (device nodes, kernel files, /data, /system,
// sockets) goes through pm_path, so that a host build works inside a sandbox root.
//
// Host build: the path is resolved under $PORTMUXD_ROOT, read afresh on every call. The host
// build refuses to touch the machine's own /dev, /sys, /data or /system: with PORTMUXD_ROOT
// unset, empty or "/", pm_path ends the process with a message (pm_sandbox_root_ok tells first).
#pragma once

#include <string>
#include <string_view>

// "/dev/ttyGS0" -> "$PORTMUXD_ROOT/dev/ttyGS0".
std::string pm_path(std::string_view phone_path);

// The sandbox root in force (without a trailing slash), or "" when none is set.
std::string pm_sandbox_root();

// True when a usable sandbox root is set (not unset, empty or "/").
bool pm_sandbox_root_ok();

// Whether the daemon may start: on a host, when the sandbox root is an existing directory (else
// a message on standard error); on the phone always.
bool pm_paths_ready();
