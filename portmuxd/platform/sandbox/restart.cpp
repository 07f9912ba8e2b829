// Host stand-in for the phone restart: records the request inside the sandbox. Portable POSIX
// code only; nothing here can restart the machine it runs on.
#include "platform/restart.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int pm_platform_restart(const char* reason) {
    std::string file = pm_path("/reboot-requests");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    std::string line = std::string(reason ? reason : "") + "\n";
    ssize_t w = ::write(fd, line.data(), line.size());
    int saved = errno;
    ::close(fd);
    if (w != static_cast<ssize_t>(line.size())) {
        errno = w < 0 ? saved : EIO;
        return -1;
    }
    PmLogBatch::flush(); // the process ends here: lines held in a batch would be lost
    pm_log_signal_safe("restart requested (sandbox): the daemon ends here\n");
    ::_exit(0);
}
