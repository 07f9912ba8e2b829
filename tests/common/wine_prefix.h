// The Wine prefix of a test run, kept in the build tree and made anew whenever the installed Wine
// changes: a prefix made before 32-bit Wine was installed beside the 64-bit one no longer starts
// ("could not load kernel32.dll"), so one made by another installation is removed first.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace testwine {

// The loaders and servers of the installation that runs `wine`, each with its size and time: any
// install, removal or upgrade of a Wine package changes it.
inline std::string InstallStamp(const std::string& wine) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(wine, ec);
    std::vector<std::filesystem::path> dirs = {"/usr/lib/wine"};
    if (!ec) {
        dirs.insert(dirs.begin(), real.parent_path());
    }
    std::ostringstream stamp;
    for (const auto& dir : dirs) {
        for (const char* name : {"wine", "wine64", "wineserver", "wineserver32", "wineserver64"}) {
            std::string path = (dir / name).string();
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) {
                stamp << path << ' ' << st.st_size << ' ' << st.st_mtime << '\n';
            }
        }
    }
    return stamp.str();
}

// Makes `prefix` ready for the installed Wine: removes it when another installation made it,
// then runs wineboot (through run, which runs a command with WINEPREFIX set and returns its exit
// status) when it has no registry yet. Empty when the prefix is ready, else why not.
inline std::string PreparePrefix(const std::string& prefix, const std::string& wine,
                                 const std::string& wineserver,
                                 const std::function<int(const std::vector<std::string>&)>& run) {
    const std::string stampFile = prefix + "/.install-stamp";
    const std::string stamp = InstallStamp(wine);
    std::string recorded;
    {
        std::ifstream in(stampFile, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        recorded = all.str();
    }
    std::error_code ec;
    if (recorded != stamp && std::filesystem::exists(prefix, ec)) {
        run({wineserver, "-k"}); // a server of the old prefix would keep its files
        std::filesystem::remove_all(prefix, ec);
        if (ec) {
            return "cannot remove the stale prefix " + prefix + ": " + ec.message();
        }
    }
    std::filesystem::create_directories(prefix, ec);
    if (!std::filesystem::exists(prefix + "/system.reg")) {
        // Once per build tree and installation: about 20 s. The registry files are written
        // when the server ends, so wait for that.
        if (run({wine, "wineboot", "-i"}) != 0) {
            return "wineboot -i failed in " + prefix;
        }
        run({wineserver, "-w"});
        if (!std::filesystem::exists(prefix + "/system.reg")) {
            return "wineboot did not set up " + prefix;
        }
    }
    std::ofstream out(stampFile, std::ios::binary | std::ios::trunc);
    out << stamp;
    return out ? "" : "cannot write " + stampFile;
}

// The full path of a program found on PATH (as the shell would find it); "" when none.
inline std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// A Linux path as a Windows program sees it (Wine's drive Z: is the root).
inline std::string WindowsPath(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

} // namespace testwine
