// Making the pty findable.
#include "publish.h"

#include "options.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Makes the pty reachable under a COM number, and undoes that when the Publisher is destroyed.
// Publish goes through the Wine prefix link, the map link, the map entry and the registry value,
// skipping what the options do not ask for. Each step that succeeds is noted in a member, and the
// destructor works from those notes, so a Publish that fails halfway is cleaned up too. Registry
// changes run the wine program as a child process with a time limit.
extern char** environ;

namespace dlsim {
namespace {

// Goes to wine as one argument without a shell, so it needs no quotes. WineRegCommand spells out
// the same key, and the two must stay equal.
const char kSerialMapKey[] = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Nothing can be escaped inside single quotes, so a quote in the text closes them, adds \' and
// opens them again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Gives the link's target, or an empty string if the path is missing or is no link.
std::string ReadLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return {};
    // readlink writes no terminator, so the length must come from its result.
    return std::string(buf, size_t(n));
}

// Comparing the target first spares a link that has since been pointed at another pty. An empty
// `link` means none was made.
void RemoveIfOurs(const std::string& link, const std::string& slave) {
    if (!link.empty() && ReadLink(link) == slave)
        ::unlink(link.c_str());
}

} // namespace

// Creates each leading part in turn: "/a/b" gives "", which is skipped, then "/a", then "/a/b".
bool MakeDirs(const std::string& path, std::string& error) {
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "mkdir " + cur + ": " + std::strerror(errno);
            return false;
        }
        pos = next + 1;
    }
    // EEXIST above is also what mkdir reports for a plain file, so only this check proves that the
    // path is a directory. stat follows links, so a link to a directory will do.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

bool ReplaceSymlink(const std::string& target, const std::string& link, std::string& error) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone is found and replaced too.
    // The old one must go first because symlink does not overwrite.
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link + " exists and is not a symbolic link";
            return false;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        error = "symlink " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The options are held by reference and read again in the destructor, so they must outlive this
// object.
Publisher::Publisher(const Options& options, std::string slavePath)
    : opt_(options), slave_(std::move(slavePath)) {}

Publisher::~Publisher() {
    // The entry holds just a COM name, so the map link has to show whose it is. This must come
    // before the link is removed.
    if (!mapEntry_.empty() && ReadLink(mapLink_) == slave_)
        ::unlink(mapEntry_.c_str());
    RemoveIfOurs(mapLink_, slave_);
    // The value goes first, as a port leaves Windows' map when its device goes away; then the
    // link, which a host that still found the value would open in vain.
    std::string error;
    // A destructor cannot return the error, so it is printed and the clean-up goes on.
    if (wineValue_ && !RemoveWineReg(error))
        std::fprintf(stderr, "download-sim: %s\n", error.c_str());
    RemoveIfOurs(wineLink_, slave_);
}

// Only builds the text. The quotes keep the shell from eating the backslashes; device 3 with COM 7
// gives the value name '\Device\kvcdmdm3' and the data COM7.
std::string Publisher::WineRegCommand() const {
    std::string cmd;
    if (!opt_.winePrefix.empty())
        cmd = "WINEPREFIX=" + ShellQuote(opt_.winePrefix) + " ";
    cmd += "wine reg add 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v '\\Device\\kvcdmdm" +
           std::to_string(opt_.device) + "' /t REG_SZ /d COM" + std::to_string(opt_.com) + " /f";
    return cmd;
}

bool Publisher::RunWineReg(std::string& error) const {
    std::string value = "\\Device\\kvcdmdm" + std::to_string(opt_.device);
    std::string data = "COM" + std::to_string(opt_.com);
    return RunWine(
        {"wine", "reg", "add", kSerialMapKey, "/v", value, "/t", "REG_SZ", "/d", data, "/f"},
        "wine reg add", error);
}

bool Publisher::RemoveWineReg(std::string& error) const {
    std::string value = "\\Device\\kvcdmdm" + std::to_string(opt_.device);
    return RunWine({"wine", "reg", "delete", kSerialMapKey, "/v", value, "/f"}, "wine reg delete",
                   error);
}

bool Publisher::RunWine(std::vector<std::string> args, const std::string& what,
                        std::string& error) const {
    // The pointers lead into the strings of `args`, which is a copy of its own and must not change
    // until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    // An inherited WINEPREFIX is dropped so that the child finds one setting, the prefix from the
    // options.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "WINEPREFIX=", 11) != 0)
            envStore.emplace_back(*e);
    envStore.push_back("WINEPREFIX=" + opt_.winePrefix);
    // Pointers are collected only once envStore is complete, since growing it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so the message uses `rc` and not errno.
    int rc = ::posix_spawnp(&pid, "wine", nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
        error = std::string("cannot run wine: ") + std::strerror(rc);
        return false;
    }
    // A first run of a prefix may take a while; never wait without end.
    for (int i = 0; i < 1800; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return true;
            error = what + " failed";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    error = what + " did not finish";
    return false;
}

bool Publisher::Publish(std::string& error) {
    // Every way to the port is in place before the map entry announces it: a host that sees
    // the entry may open COM<n> through the Wine prefix at once.
    if (!opt_.winePrefix.empty()) {
        std::string dir = opt_.winePrefix + "/dosdevices";
        if (!MakeDirs(dir, error))
            return false;
        wineLink_ = dir + "/com" + std::to_string(opt_.com);
        if (!ReplaceSymlink(slave_, wineLink_, error)) {
            // The destructor must not treat a link that was not made here as its own.
            wineLink_.clear();
            return false;
        }
    }
    if (opt_.publish) {
        if (!MakeDirs(opt_.mapDir, error))
            return false;
        std::string com = "COM" + std::to_string(opt_.com);
        // The link comes before the entry too.
        mapLink_ = opt_.mapDir + "/" + com;
        if (!ReplaceSymlink(slave_, mapLink_, error)) {
            mapLink_.clear();
            return false;
        }
        // Backslashes are ordinary characters in a Linux file name, so this is one file directly
        // in the map directory.
        std::string entry = opt_.mapDir + "/\\Device\\kvcdmdm" + std::to_string(opt_.device);
        // The temporary file is in the same directory, as rename works only within one file
        // system. The process id keeps simulators that share the map apart.
        std::string tmp = opt_.mapDir + "/.download-sim." + std::to_string(::getpid());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string text = com + "\n";
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        // The file is closed even after a failed write, and a failing close counts as a failed
        // write.
        if (fd >= 0)
            ok = (::close(fd) == 0) && ok;
        // rename swaps the file in as a whole, so a reader never finds a half-written entry.
        if (!ok || ::rename(tmp.c_str(), entry.c_str()) != 0) {
            ::unlink(tmp.c_str());
            error = "cannot write the map entry " + entry + ": " + std::strerror(errno);
            return false;
        }
        mapEntry_ = entry;
    }
    if (opt_.wineReg) {
        if (!RunWineReg(error))
            return false;
        // Set only after wine reported success; otherwise the destructor would delete a value that
        // was not added here.
        wineValue_ = true;
    }
    return true;
}

} // namespace dlsim
