// Local stream socket servers at phone paths: the daemon's two server sockets under /data.
#pragma once

// The step of setting up a server that failed.
enum class PmLocalServerStep { None, Socket, Bind, Listen };

// Creates a local stream socket (close-on-exec), removes whatever is at `phone_path` (resolved
// with pm_path), binds the socket there and listens with `backlog`. Returns the listening socket.
// On failure returns -1 with `*failed` naming the step and errno set by that step (ENAMETOOLONG
// from Bind when the path does not fit a socket address); the socket is closed again. Nothing is
// logged: each caller reports a failure in its own words.
int pm_socket_local_server(const char* phone_path, int backlog, PmLocalServerStep* failed);
