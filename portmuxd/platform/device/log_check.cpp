// Checks the device form of the log on a PC: the daemon's lines go through the platform's
// liblog, which on a PC writes them to standard error ("PortMux E <date> <pid> <tid> text").
// Standard error goes to a file for the check; exit status 0 when every line came out whole.
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main() {
    char path[] = "/tmp/pm_device_log_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0)
        return 2;
    ::unlink(path);
    int saved = ::dup(2);
    ::dup2(fd, 2);
    PM_LOG("Main entered\n");
    PM_LOG("device log check %d %s\n", 42, "through liblog");
    {
        PmLogBatch batch;
        PM_LOG("inside a batch\n");
    }
    pm_log_signal_safe("signal-safe line\n");
    ::dup2(saved, 2);
    std::string out;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    std::fputs(out.c_str(), stdout);
    int failed = 0;
    for (const char* text : {"Main entered", "device log check 42 through liblog",
                             "inside a batch", "signal-safe line"}) {
        // liblog's host form puts the tag and the priority letter first on each line.
        bool found = false;
        for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; ++at) {
            size_t line = out.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            if (out.compare(line, 10, "PortMux E ") == 0)
                found = true;
        }
        if (!found) {
            std::printf("missing: PortMux E ... %s\n", text);
            failed = 1;
        }
    }
    return failed;
}
