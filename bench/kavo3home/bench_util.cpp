// Shared pieces of the package benchmarks.
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Runs a peer program as a child process with its stdout redirected, and builds ustar headers in a
// caller's buffer. The two tasks are independent and keep no state between calls; a child started
// here inherits this process's environment through environ.
extern char** environ;

namespace kvbench {

int Run(const std::vector<std::string>& args, const char* outPath) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal gives -1, so it cannot pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void PutOctal(char* field, size_t width, uint64_t value) {
    // Zero-pads to width - 1 digits and leaves the last byte for the NUL: width 8 with 0644 gives
    // 0000644.
    std::snprintf(field, width, "%0*llo", int(width - 1), static_cast<unsigned long long>(value));
}

} // namespace

void UstarHeader(char* header, const std::string& name, uint64_t size) {
    std::memset(header, 0, 512);
    std::strncpy(header, name.c_str(), 99);
    PutOctal(header + 100, 8, 0644);
    PutOctal(header + 108, 8, 0);
    PutOctal(header + 116, 8, 0);
    PutOctal(header + 124, 12, size);
    PutOctal(header + 136, 12, 0);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // The checksum counts its own field as eight spaces, so this follows the other fields and
    // precedes the sum.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(header[i]);
    std::snprintf(header + 148, 8, "%06o", sum);
}

} // namespace kvbench
