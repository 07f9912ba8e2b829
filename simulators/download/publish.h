// Making the pty findable: the Linux serial-port map directory and Wine's COM links/registry.
#pragma once

#include <string>
#include <vector>

namespace dlsim {

struct Options;

class Publisher {
public:
    Publisher(const Options& options, std::string slavePath);
    ~Publisher(); // takes back what Publish put in place (links only while they point at this pty)
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // False with a reason when a link or the entry could not be written.
    bool Publish(std::string& error);

    // The `wine reg add` command line for the entry, quoted for a POSIX shell.
    std::string WineRegCommand() const;

private:
    bool RunWineReg(std::string& error) const;
    bool RemoveWineReg(std::string& error) const;
    // Runs `wine` (args[0]) with the prefix, bounded; `what` names it in the error.
    bool RunWine(std::vector<std::string> args, const std::string& what, std::string& error) const;

    const Options& opt_;
    std::string slave_;
    std::string mapEntry_;
    std::string mapLink_;
    std::string wineLink_;
    bool wineValue_ = false; // the registry value is ours to take back
};

// Replaces `link` by a symbolic link to `target`; refuses to replace anything but a link.
bool ReplaceSymlink(const std::string& target, const std::string& link, std::string& error);

// mkdir -p.
bool MakeDirs(const std::string& path, std::string& error);

} // namespace dlsim
