// Small helpers shared by the phone simulator's parts.
#include "sim_util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace phonesim {

// Provides the file, text, hash, clock and journal helpers that the simulator's parts build on.
// Atomic replacement writes a neighbouring temporary file, sets its owner and then renames it, so
// the target name does not show half-written content. The tree functions recurse without following
// symbolic links, and changes of owner take effect only when running as root. escape and unescape
// convert between raw bytes and printable text, and the journal writes its lines through the same
// retrying write loop as the files.
bool write_file(const std::string& path, std::string_view text, int mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    ::fchmod(fd, static_cast<mode_t>(mode));
    ::close(fd);
    return ok;
}

// The temporary file sits beside the target because rename cannot cross file systems. Ownership is
// set before the rename, so the new file appears under its final name with the owner already in
// place.
bool write_file_atomic(const std::string& path, std::string_view text, int mode, int uid, int gid) {
    std::string tmp = path + ".phonesim-new";
    if (!write_file(tmp, text, mode))
        return false;
    give_to(tmp, uid, gid);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string* out) {
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data arrives; that is retried, not taken as
        // an error.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            ::close(fd);
            // Zero means end of file, so an empty file is a success. After a read error, out still
            // holds what was read so far.
            return r == 0;
        }
        out->append(buf, static_cast<size_t>(r));
    }
}

// Makes each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a", then
// "/a/b". The process's umask can narrow the mode.
bool make_dirs(const std::string& path, int mode) {
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return false;
        pos = next + 1;
    }
    struct stat st {};
    // EEXIST was accepted above even when the existing entry is a plain file, so the final path is
    // checked to be a directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_tree(const std::string& path) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a directory is unlinked below and its target
    // keeps its contents.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                    continue;
                // Children go first because rmdir refuses a directory that is not empty.
                remove_tree(path + "/" + e->d_name);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void give_to(const std::string& path, int uid, int gid) {
    if (::geteuid() != 0)
        return;
    // lchown changes a symbolic link itself and leaves the owner of its target alone.
    if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        // A file the simulator cannot hand over stays root's; the daemon then reports it.
    }
}

void give_tree_to(const std::string& path, int uid, int gid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    give_to(path, uid, gid);
    if (!S_ISDIR(st.st_mode))
        return;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            give_tree_to(path + "/" + e->d_name, uid, gid);
        }
        ::closedir(d);
    }
}

void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A write may accept only part of the data, so the loop advances until nothing is left. On false,
// some bytes may already be out; a full non-blocking descriptor also ends this way.
bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// On failure, out keeps the part decoded before the bad escape, so callers should use it only
// after true.
bool unescape(std::string_view in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // Steps onto the character after the backslash; a lone backslash at the end has none and
        // is refused.
        if (++i >= in.size())
            return false;
        switch (in[i]) {
        case 'r':
            out->push_back('\r');
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 't':
            out->push_back('\t');
            break;
        case 's':
            out->push_back(' ');
            break;
        case '\\':
            out->push_back('\\');
            break;
        case 'x': {
            // Exactly two digits are needed: "\x4" stops here, while "\x81" gives 8 * 16 + 1 =
            // 129.
            if (i + 2 >= in.size())
                return false;
            int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// The output reads back through unescape to the same bytes. A space stays a space, so text written
// with "\s" does not come back in that form.
std::string escape(std::string_view in) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Bytes from 0x7f up are escaped too, which keeps the result plain ASCII: 0x81 has
            // halves 8 and 1 and becomes "\x81".
            if (c < 0x20 || c >= 0x7f) {
                out += "\\x";
                out += digits[c >> 4];
                out += digits[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string hex(std::string_view in) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Passing the result back in as h continues the hash, so data may arrive in pieces. A zero length
// returns h unchanged.
uint64_t fnv1a(uint64_t h, const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        // Trailing blanks leave j equal to i, so no empty word is added; "a  b " gives two words.
        if (j > i)
            words.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// The monotonic clock is unaffected by changes to the wall time, so differences measure elapsed
// time, but a value is not a date.
long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink adds no terminating zero, so the string is built from the returned length.
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

void Journal::open(const std::string& file, bool echo_to_stdout) {
    echo_ = echo_to_stdout;
    // Append mode keeps earlier content and puts each write at the current end of the file.
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The line is assembled first and passed on as one buffer, so part, text and line end normally
// reach the file in a single write.
void Journal::line(std::string_view part, std::string_view text) {
    std::string l;
    l.reserve(part.size() + text.size() + 3);
    l.append(part);
    l += ": ";
    l.append(text);
    l += '\n';
    if (fd_ >= 0)
        write_all(fd_, l.data(), l.size());
    if (echo_)
        write_all(1, l.data(), l.size());
}

} // namespace phonesim
