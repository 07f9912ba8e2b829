// Device form of the device paths: every path is the phone's own.
#include "platform/paths.h"

std::string pm_path(std::string_view phone_path) {
    return std::string(phone_path);
}

std::string pm_sandbox_root() {
    return "";
}

bool pm_sandbox_root_ok() {
    return false;
}

bool pm_paths_ready() {
    return true;
}
