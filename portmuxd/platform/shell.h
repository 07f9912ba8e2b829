// Shell commands of the daemon (the CPU frequency governor switch).
//
// On the phone this is system(3). The host stand-in never starts a shell: it appends the command
// line to $PORTMUXD_ROOT/shell-commands, and carries out the one form the daemon uses,
//     echo "VALUE" > /absolute/path      (quotes optional)
// by writing "VALUE\n" to that path resolved under the sandbox root. Result as system(3): 0 when
// the command succeeded, 1 << 8 when the redirection could not be written (the shell's exit
// status 1), -1 when the command could not be recorded at all.
#pragma once

int pm_system(const char* command);
