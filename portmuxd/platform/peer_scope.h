// Which processes belong to this phone, for finding the daemon's peer processes by name.
//
// On the phone every process does. A host runs many sandboxed phones side by side on one
// machine; there a process belongs to this phone when it is in the daemon's own process group
// (the phone simulator starts the daemon and its peers in one group), so one phone never
// signals another phone's peer.
#pragma once

bool pm_platform_process_on_this_phone(int pid);

// The process group of process `pid` (from /proc/<pid>/stat), or -1.
int pm_read_proc_pgrp(int pid);
