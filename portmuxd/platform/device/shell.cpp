// Device form of the shell commands: system(3) through the phone's shell.
#include "platform/shell.h"

#include <cstdlib>

int pm_system(const char* command) {
    return std::system(command);
}
