// Test fixtures of the serial tests: a scratch serial-port map directory and pty "devices".
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// A temporary map directory, set as KAVO3HOME_SERIALCOMM while it lives.
class ScratchSerialMap {
public:
    ScratchSerialMap() {
        char pattern[] = "/tmp/kavo3home-serialcomm-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
            setenv("KAVO3HOME_SERIALCOMM", dir_.c_str(), 1);
        }
    }
    ~ScratchSerialMap() {
        unsetenv("KAVO3HOME_SERIALCOMM");
        if (!dir_.empty()) {
            std::string command = "rm -rf '" + dir_ + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
            }
        }
    }
    bool ok() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }

    // A map value: file name = value name, content = data. Written under a temporary name and
    // renamed, so a concurrent search never sees a half-written value.
    bool AddValue(const std::string& name, const std::string& data) const {
        std::string temporary = dir_ + "/.partial";
        FILE* f = std::fopen(temporary.c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
        written = std::fclose(f) == 0 && written;
        return written && std::rename(temporary.c_str(), (dir_ + "/" + name).c_str()) == 0;
    }
    // The COMn entry: a symlink to the tty.
    bool LinkPort(const std::string& comName, const std::string& tty) const {
        return symlink(tty.c_str(), (dir_ + "/" + comName).c_str()) == 0;
    }

private:
    std::string dir_;
};

// A pty pair: the test plays the device on the master side.
class PtyDevice {
public:
    PtyDevice() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && (grantpt(master_) != 0 || unlockpt(master_) != 0)) {
            CloseMaster();
        }
        if (master_ >= 0) {
            char name[128];
            if (ptsname_r(master_, name, sizeof name) == 0) {
                slave_ = name;
            }
        }
    }
    ~PtyDevice() { CloseMaster(); }
    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    int master() const { return master_; }
    const std::string& slave() const { return slave_; }
    void CloseMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }
    bool Send(const std::string& bytes) const {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

private:
    int master_ = -1;
    std::string slave_;
};
