// Linux: the serial-port map as a directory with one file per entry.
// The directory is env KAVO3HOME_SERIALCOMM (default /tmp/kavo3home/SERIALCOMM). An entry's file
// name is the value name (e.g. "\Device\kvcdmdm3", backslashes included) and its content the COM
// name ("COM9", a trailing line end tolerated).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serial/serial_map.h"

namespace {

constexpr char kDefaultMapDirectory[] = "/tmp/kavo3home/SERIALCOMM";

std::string Narrow(const WCHAR* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::vector<char> bytes(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    return std::string(bytes.data());
}

} // namespace

const char* KavoSerialMapDirectory() {
    const char* directory = std::getenv("KAVO3HOME_SERIALCOMM");
    return directory != nullptr && directory[0] != '\0' ? directory : kDefaultMapDirectory;
}

KavoSerialMap::~KavoSerialMap() {
    Close();
}

bool KavoSerialMap::Open() {
    Close();
    std::string directory = KavoSerialMapDirectory();
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(directory.c_str(), R_OK | X_OK) != 0) {
        return false;
    }
    key = new std::string(directory);
    return true;
}

bool KavoSerialMap::Query(const WCHAR* name, WCHAR* data, DWORD dataBytes) {
    if (key == nullptr || name == nullptr || data == nullptr || dataBytes < sizeof(WCHAR)) {
        return false;
    }
    std::string valueName = Narrow(name);
    if (valueName.empty() || valueName.find('/') != std::string::npos) {
        return false;
    }
    std::string path = *static_cast<std::string*>(key) + "/" + valueName;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    char content[KavoSerialMap::kDataBytes + 1] = {};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        n = ::read(fd, content, sizeof content - 1);
    }
    ::close(fd);
    if (n < 0) {
        return false;
    }
    size_t length = static_cast<size_t>(n);
    while (length > 0 && (content[length - 1] == '\n' || content[length - 1] == '\r')) {
        --length;
    }
    content[length] = '\0';
    DWORD units = static_cast<DWORD>(dataBytes / sizeof(WCHAR));
    int needed = MultiByteToWideChar(CP_UTF8, 0, content, -1, nullptr, 0);
    if (needed <= 0 || static_cast<DWORD>(needed) > units) {
        return false; // does not fit the data buffer, as the registry refuses it
    }
    MultiByteToWideChar(CP_UTF8, 0, content, -1, data, needed);
    return true;
}

void KavoSerialMap::Close() {
    delete static_cast<std::string*>(key);
    key = nullptr;
}
