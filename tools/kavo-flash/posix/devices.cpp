// Which phone on Linux: the serial-port map directory as the library reads it, and the USB
// serial ttys of /dev with what sysfs says of their USB devices. Only reads: nothing under /dev
// or /sys is ever written. KAVO_FLASH_DEV_ROOT and KAVO_FLASH_SYS_ROOT put both trees elsewhere
// (a test's fake tree); the map's COM entries are followed as they are.
#include "devices.h"

#include "system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kavoflash {

namespace {

// The library's own default when KAVO3HOME_SERIALCOMM is not set.
constexpr const char* kDefaultMapDirectory = "/tmp/kavo3home/SERIALCOMM";
constexpr int kDeviceCount = 256;

std::string RootOr(const char* env, const char* fallback) {
    std::string v = GetEnv(env);
    while (v.size() > 1 && v.back() == '/')
        v.pop_back();
    return v.empty() ? fallback : v;
}

// A small text file as the map and sysfs hold them, without its line end; nullopt when it is
// no regular file or cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path, bool followLinks) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    char buf[257];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Where the map's COM<n> entry leads (the link's target as written, made absolute), or the
// entry itself when it is no link; empty when nothing is there.
std::string MapEntryTarget(const std::string& dir, int comNumber) {
    const std::string entry = dir + "/COM" + std::to_string(comNumber);
    struct stat st {};
    if (stat(entry.c_str(), &st) != 0)
        return {};
    char buf[PATH_MAX];
    ssize_t n = readlink(entry.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return entry;
    std::string target(buf, static_cast<size_t>(n));
    return target[0] == '/' ? target : dir + "/" + target;
}

bool IsUsbTtyName(const std::string& name) {
    for (const char* prefix : {"ttyACM", "ttyUSB"}) {
        const size_t len = std::strlen(prefix);
        if (name.size() > len && name.compare(0, len, prefix) == 0 &&
            std::all_of(name.begin() + static_cast<long>(len), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

// ttyACM0 < ttyACM2 < ttyACM10 < ttyUSB0.
bool TtyOrder(const std::string& a, const std::string& b) {
    if (a.compare(0, 6, b, 0, 6) != 0)
        return a < b;
    return std::atol(a.c_str() + 6) < std::atol(b.c_str() + 6);
}

// The USB device of a tty: the nearest directory above its sysfs device that has idVendor (an
// ACM tty's device is the USB interface, a usb-serial tty's one level below it).
void ReadUsbDevice(const std::string& sysRoot, const std::string& name, UsbTty& out) {
    std::string dir = RealPath(sysRoot + "/class/tty/" + name + "/device");
    for (int up = 0; up < 4 && !dir.empty() && dir != "/"; ++up) {
        if (std::optional<std::string> vendor = ReadSmallFile(dir + "/idVendor", true)) {
            out.vendorId = *vendor;
            out.productId = ReadSmallFile(dir + "/idProduct", true).value_or("");
            out.serial = ReadSmallFile(dir + "/serial", true).value_or("");
            out.manufacturer = ReadSmallFile(dir + "/manufacturer", true).value_or("");
            out.product = ReadSmallFile(dir + "/product", true).value_or("");
            return;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
}

} // namespace

DeviceList ListDevices(bool usbTtys) {
    DeviceList list;
    std::string dir = GetEnv("KAVO3HOME_SERIALCOMM");
    list.mapLocation = dir.empty() ? kDefaultMapDirectory : dir;
    struct stat st {};
    list.mapReadable = stat(list.mapLocation.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                       access(list.mapLocation.c_str(), R_OK | X_OK) == 0;
    if (list.mapReadable) {
        for (int i = 0; i < kDeviceCount; ++i) {
            MapPort p;
            p.device = i;
            p.valueName = "\\Device\\kvcdmdm" + std::to_string(i);
            std::optional<std::string> com =
                ReadSmallFile(list.mapLocation + "/" + p.valueName, false);
            if (!com)
                continue;
            p.com = *com;
            p.comNumber = p.com.size() >= 3 ? std::atoi(p.com.c_str() + 3) : 0;
            p.tty = MapEntryTarget(list.mapLocation, p.comNumber);
            list.ports.push_back(p);
        }
    }
    if (!usbTtys)
        return list;

    const std::string devRoot = RootOr("KAVO_FLASH_DEV_ROOT", "/dev");
    const std::string sysRoot = RootOr("KAVO_FLASH_SYS_ROOT", "/sys");
    std::vector<std::string> names;
    if (DIR* d = opendir(devRoot.c_str())) {
        while (dirent* e = readdir(d))
            if (IsUsbTtyName(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end(), TtyOrder);
    for (const auto& name : names) {
        UsbTty t;
        t.path = devRoot + "/" + name;
        ReadUsbDevice(sysRoot, name, t);
        const std::string real = RealPath(t.path);
        for (auto& p : list.ports) {
            if (p.tty.empty() || real.empty() || RealPath(p.tty) != real)
                continue;
            if (t.com.empty())
                t.com = p.com;
            p.usbSerial = t.serial;
        }
        list.ttys.push_back(t);
    }
    return list;
}

bool PhoneInUse(const std::string& tty) {
    // The library holds its port with an advisory lock (and TIOCEXCL, which only keeps out
    // processes without root): a port that cannot be opened for being busy, or whose lock is
    // taken, is in use. The probe's own lock goes with its descriptor at once.
    int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool IsTerminalDevice(const std::string& path, std::string& why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        why = path + (S_ISDIR(st.st_mode)   ? " is a directory"
                      : S_ISREG(st.st_mode) ? " is a regular file"
                                            : " is not a character device");
        return false;
    }
    // Opening without blocking and without becoming its controlling terminal changes nothing
    // on the port; only a descriptor can say whether the driver is a terminal's.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    const bool tty = isatty(fd) == 1;
    ::close(fd);
    if (!tty)
        why = path + " is a character device but no terminal";
    return tty;
}

} // namespace kavoflash
