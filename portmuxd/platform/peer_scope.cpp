// Reading a process's group from /proc, shared by both builds.
#include "platform/peer_scope.h"

#include <cstdio>
#include <cstring>

int pm_read_proc_pgrp(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f)
        return -1;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // The name may hold ")" itself: the fields go on after the last one.
    const char* close = std::strrchr(line, ')');
    int pgrp = -1;
    if (!close || std::sscanf(close + 1, " %*c %*d %d", &pgrp) != 1)
        return -1;
    return pgrp;
}
