// Small helpers shared by the phone simulator's parts: descriptors, texts, hashes, the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim {

// Reads/writes whole files; false/empty on failure.
bool write_file(const std::string& path, std::string_view text, int mode = 0644);
// Replaces the file in one step (a new file renamed over it), so a reader never sees it half
// written or empty.
bool write_file_atomic(const std::string& path, std::string_view text, int mode, int uid, int gid);
bool read_file(const std::string& path, std::string* out);
bool make_dirs(const std::string& path, int mode = 0755);
// Removes a directory tree (no symlink is followed).
void remove_tree(const std::string& path);
// Gives a path (not following symlinks) to an owner; a no-op when not running as root.
void give_to(const std::string& path, int uid, int gid);
void give_tree_to(const std::string& path, int uid, int gid);

void set_nonblocking(int fd);
// Writes all of `data`, retrying EINTR; false on any other failure.
bool write_all(int fd, const void* data, size_t len);

// C-style escapes: \r \n \t \\ \xNN. Returns false on a malformed escape.
bool unescape(std::string_view in, std::string* out);
// Printable form with the same escapes, for journals and transcripts.
std::string escape(std::string_view in);
std::string hex(std::string_view in);

// FNV-1a, 64 bits, continued from `h`.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
uint64_t fnv1a(uint64_t h, const void* data, size_t len);

// The byte stream "pattern": byte i of the stream is pattern_byte(i). Used by the modem's
// data source and by readers that check it.
inline unsigned char pattern_byte(uint64_t i) {
    return static_cast<unsigned char>((i * 131u + (i >> 8) * 7u + 3u) & 0xff);
}

std::vector<std::string> split_words(std::string_view line);

// The directory holding the running program.
std::string self_dir();

// Milliseconds of the monotonic clock: deadlines and time-outs.
long long now_ms();

// One line to the simulator's stdout and to a journal file, each with a part prefix
// ("radio: ..."). Both writes are single write(2) calls.
class Journal {
public:
    Journal() = default;
    void open(const std::string& file, bool echo_to_stdout);
    void line(std::string_view part, std::string_view text);

private:
    int fd_ = -1;
    bool echo_ = true;
};

} // namespace phonesim
