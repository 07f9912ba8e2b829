// Host stand-in for the phone's system properties. Portable POSIX code only.
#include "platform/properties.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Looks the key up as a file on each call, with no cache, and falls back to the default when that
// yields no bytes.
extern "C" int property_get(const char* key, char* value, const char* default_value) {
    int len = 0;
    // A key with a slash, or "." or "..", could name something outside the properties directory,
    // so it counts as unset.
    if (key && *key && !std::strchr(key, '/') && std::strcmp(key, ".") != 0 &&
        std::strcmp(key, "..") != 0) {
        std::string file = pm_path("/properties/" + std::string(key));
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // Reads until end of file, as one read may return less; stopping at 91 bytes leaves
            // room for the zero.
            while (len < PROPERTY_VALUE_MAX - 1) {
                ssize_t r =
                    ::read(fd, value + len, static_cast<size_t>(PROPERTY_VALUE_MAX - 1 - len));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                len += static_cast<int>(r);
            }
            ::close(fd);
        }
    }
    // A missing, unreadable or empty file all end here with len 0.
    if (len == 0 && default_value) {
        len = static_cast<int>(strnlen(default_value, PROPERTY_VALUE_MAX - 1));
        std::memcpy(value, default_value, static_cast<size_t>(len));
    }
    value[len] = '\0';
    return len;
}
