// Host resolution of device paths under the sandbox root. Portable POSIX code only.
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::string pm_sandbox_root() {
    const char* env = std::getenv("PORTMUXD_ROOT");
    std::string root = env ? env : "";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        return "";
    return root;
}

bool pm_sandbox_root_ok() { return !pm_sandbox_root().empty(); }

std::string pm_path(std::string_view phone_path) {
    std::string root = pm_sandbox_root();
    if (root.empty()) {
        static const char msg[] =
            "portmuxd (host build): PORTMUXD_ROOT must name a sandbox directory; refusing to "
            "use the machine's own device paths\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        std::abort();
    }
    std::string out = root;
    if (phone_path.empty() || phone_path.front() != '/')
        out += '/';
    out.append(phone_path);
    return out;
}

bool pm_paths_ready() {
    // A host build works only inside a sandbox root; it must never reach the machine's own
    // /dev, /sys, /data or /system.
    struct stat st;
    if (!pm_sandbox_root_ok() || ::stat(pm_sandbox_root().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "portmuxd: PORTMUXD_ROOT must name an existing sandbox directory "
                             "(host build); not starting\n");
        return false;
    }
    return true;
}
