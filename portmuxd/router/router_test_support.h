// Shared fixtures of the router's unit tests: a sandbox root, a log reader, and a fake radio
// client that records every OEM request and lets a test choose each call's result.
#pragma once

#include "router/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pmtest {

namespace fs = std::filesystem;

// The radio client library as the tests see it. The test executable defines the library's
// entry points itself (they take precedence over the shared stand-in), backed by this state.
struct FakeRadio {
    static void reset();
    static void set_results(int open_ok, int register_result, int connect_result, int invoke_result,
                            int close_result);
    // Connect_RILD fails this many times before it succeeds.
    static void set_connect_failures(int n);
    static std::vector<std::string> requests(); // every InvokeOemRequestHookRaw, whole bytes
    static std::vector<std::pair<unsigned, bool>> registrations(); // (id, handler non-null)
    static int connect_calls();
    static int close_calls();
    // Called with each request's bytes as the daemon sends it (outside the fake's lock), on the
    // sending thread; null removes it. Reset clears it.
    static void on_request(std::function<void(const std::string&)> fn);
};

// The request bytes the daemon should send for a broadcast text.
std::string broadcast_request(const std::string& text);

// Every test's base: a fresh sandbox root in PORTMUXD_ROOT, the router state reset, and a
// position in the daemon's log from which log() reads.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void write_file(const fs::path& rel, const std::string& content);
    std::string read_file(const fs::path& rel) const;
    bool exists(const fs::path& rel) const { return fs::exists(root_ / rel); }
    void set_property(const std::string& name, const std::string& value);
    // The log written since SetUp (or since the last mark_log()).
    std::string log() const;
    void mark_log();
    // Polls `cond` every millisecond for at most `ms` milliseconds of real time.
    static bool wait_for(const std::function<bool()>& cond, int ms = 5000);

    fs::path root_;
    long log_mark_ = 0;
};

// Reads at most `want` bytes from `fd`, waiting at most `ms` milliseconds for them.
std::string read_some(int fd, size_t want, int ms = 2000);

// True while a descriptor of this process refers to `path` (a FIFO reader not yet closed).
bool open_in_this_process(const std::string& path);
// The same, not counting the descriptor `except`.
bool open_in_this_process_other_than(const std::string& path, int except);

// Serves one reading of the FIFO at `path` with `value`: waits (at most `ms`) for a reader
// of this process to open it, writes, closes, and waits until that reader has closed it, so
// the next value can never reach the same reading. False when no reader came.
bool serve_fifo_once(const std::string& path, const std::string& value, int ms = 5000);

// The PC-sync peer process's body (the test program run with "--pcsync-peer ...").
int pcsync_peer_main(int argc, char** argv);

// Counts the occurrences of `needle` in `hay`.
int count_of(const std::string& hay, const std::string& needle);

} // namespace pmtest
