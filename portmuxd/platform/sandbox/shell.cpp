// Host stand-in for system(3): records commands and performs "echo X > /path" inside the
// sandbox. Portable POSIX code only.
#include "platform/shell.h"

#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Each command is first appended to a record file; then a plain echo with a redirection is parsed
// by hand and its value written to the target under the sandbox root. Both writes go through this
// helper, whose flags choose between appending and truncating.
bool append_line(const std::string& file, std::string_view text, int flags) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        return false;
    std::string line(text);
    line += '\n';
    ssize_t w = ::write(fd, line.data(), line.size());
    ::close(fd);
    // A partly written line counts as failure too.
    return w == static_cast<ssize_t>(line.size());
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Strips one pair of matching quotes; a lone or mismatched quote stays in the value.
std::string_view unquote(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

} // namespace

int pm_system(const char* command) {
    if (!command)
        return 1; // system(NULL): a shell is available
    if (!append_line(pm_path("/shell-commands"), command, O_APPEND))
        return -1;

    std::string_view cmd = trim(command);
    // Any other command is only recorded and reported as successful, and so is one without ">" or
    // with ">>".
    if (cmd.substr(0, 5) != "echo ")
        return 0;
    auto gt = cmd.find('>');
    if (gt == std::string_view::npos || (gt + 1 < cmd.size() && cmd[gt + 1] == '>'))
        return 0;
    // For echo "ab" > /x, gt is 10, so the five characters from index 5 are taken, trimmed and
    // unquoted to ab. The prefix holds no ">", so gt - 5 cannot go below zero.
    std::string_view value = unquote(trim(cmd.substr(5, gt - 5)));
    std::string_view target = trim(cmd.substr(gt + 1));
    // Refusing ".." keeps the target from climbing out of the sandbox root.
    if (target.empty() || target.front() != '/' || target.find("..") != std::string_view::npos)
        return 1 << 8;
    return append_line(pm_path(target), value, O_TRUNC) ? 0 : 1 << 8;
}
