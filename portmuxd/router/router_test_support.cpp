// Shared fixtures of the router's unit tests, the fake radio client and the test main.
#include "router/router_test_support.h"

#include "vndril_client.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace pmtest {
namespace {

// Set by main before any test runs. mark_log() measures this file and log() reads it from the
// mark, so one log serves the whole run.
std::string g_log_path;

// Shared by the tests, through FakeRadio, and by the library entry points at the end of the file,
// which may run on other threads; every access therefore holds lock. With the defaults each call
// succeeds.
struct RadioState {
    std::mutex lock;
    bool open_ok = true;
    int register_result = 0;
    int connect_result = 0;
    int connect_failures = 0;
    int invoke_result = 0;
    int close_result = 0;
    int connect_calls = 0;
    int close_calls = 0;
    std::vector<std::string> requests;
    std::vector<std::pair<unsigned, bool>> registrations;
    std::function<void(const std::string&)> on_request;
};

RadioState& radio() {
    static RadioState s;
    return s;
}

// Only its address is used, as a handle that is not null.
int g_handle_storage;

} // namespace

void FakeRadio::reset() {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    r.open_ok = true;
    r.register_result = r.connect_result = r.invoke_result = r.close_result = 0;
    r.connect_failures = r.connect_calls = r.close_calls = 0;
    r.requests.clear();
    r.registrations.clear();
    r.on_request = nullptr;
}

void FakeRadio::on_request(std::function<void(const std::string&)> fn) {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    r.on_request = std::move(fn);
}

void FakeRadio::set_results(int open_ok, int register_result, int connect_result, int invoke_result,
                            int close_result) {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    r.open_ok = open_ok != 0;
    r.register_result = register_result;
    r.connect_result = connect_result;
    r.invoke_result = invoke_result;
    r.close_result = close_result;
}

void FakeRadio::set_connect_failures(int n) {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    r.connect_failures = n;
}

// Returns a copy made under the lock, so a test can inspect it while another thread adds requests.
std::vector<std::string> FakeRadio::requests() {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.requests;
}

std::vector<std::pair<unsigned, bool>> FakeRadio::registrations() {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.registrations;
}

int FakeRadio::connect_calls() {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.connect_calls;
}

int FakeRadio::close_calls() {
    RadioState& r = radio();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.close_calls;
}

std::string broadcast_request(const std::string& text) {
    // The length counts the four header bytes, the text and the closing NUL, high byte first. For
    // "abc" it is 8, giving 17 00 00 08 61 62 63 00 in hex; a 300-byte text gives 305, stored as
    // 01 31. Two bytes hold it only for texts up to 65530 bytes.
    size_t total = text.size() + 5;
    std::string out;
    out += '\x17';
    // Appended as a char; as a string literal it would end at once and add nothing.
    out += '\x00';
    out += static_cast<char>(total >> 8);
    out += static_cast<char>(total & 0xFF);
    out += text;
    out += '\0';
    return out;
}

void RouterTest::SetUp() {
    char tmpl[] = "/tmp/pm-router-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Taken only now because mkdtemp replaces the X's in tmpl with the name it made.
    root_ = tmpl;
    setenv("PORTMUXD_ROOT", root_.c_str(), 1);
    for (const char* dir : {"properties", "dev", "data", "system", "sys/class/vnd/switch",
                            "sys/devices/system/cpu/cpu0/cpufreq"})
        fs::create_directories(root_ / dir);
    // Fixtures start clean: nothing left over from the test before.
    ASSERT_EQ(usb_fd.load(), -1);
    ASSERT_EQ(smd_fd.load(), -1);
    ASSERT_EQ(pcsync_client_sock.load(), -1);
    pm_router_state_reset_for_test();
    FakeRadio::reset();
    // Comes last so that log() leaves out whatever the setup itself caused to be logged.
    mark_log();
}

void RouterTest::TearDown() {
    pm_router_state_reset_for_test();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void RouterTest::write_file(const fs::path& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
}

// A missing file reads as an empty string.
std::string RouterTest::read_file(const fs::path& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void RouterTest::set_property(const std::string& name, const std::string& value) {
    // Replaced by rename so that a reader on another thread never sees a half-written value.
    fs::path tmp = root_ / "properties" / (name + ".tmp");
    // The temporary stream is closed at the end of this statement, so the value is complete before
    // the rename.
    std::ofstream(tmp, std::ios::binary) << value;
    fs::rename(tmp, root_ / "properties" / name);
}

std::string RouterTest::log() const {
    std::ifstream in(g_log_path, std::ios::binary);
    in.seekg(log_mark_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void RouterTest::mark_log() {
    std::error_code ec;
    auto size = fs::file_size(g_log_path, ec);
    // Without a readable size the mark is 0 and log() returns the whole file.
    log_mark_ = ec ? 0 : static_cast<long>(size);
}

bool RouterTest::wait_for(const std::function<bool()>& cond, int ms) {
    for (int i = 0; i < ms; ++i) {
        if (cond())
            return true;
        usleep(1000);
    }
    // One more check, so a condition met during the last sleep still counts; with ms 0 this is the
    // only check.
    return cond();
}

std::string read_some(int fd, size_t want, int ms) {
    std::string out;
    // Each round adds 10 whether poll waited or returned at once, so the default 2000 allows at
    // most 200 reads. On timeout, end of data or error the caller gets what has come so far.
    for (int waited = 0; waited < ms && out.size() < want; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            char buf[65536];
            // Never asks for more than is still wanted, so later bytes stay in fd for the next
            // call. For want 100000, a full first read of 65536 leaves room for 34464.
            size_t room = want - out.size() < sizeof buf ? want - out.size() : sizeof buf;
            ssize_t n = read(fd, buf, room);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    return out;
}

bool open_in_this_process_other_than(const std::string& path, int except) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        if (entry.path().filename() == std::to_string(except))
            continue;
        // The link text is compared as it stands, so path must be absolute and free of symbolic
        // links. A descriptor closed during the scan gives an empty text.
        if (fs::read_symlink(entry.path(), ec2).string() == path)
            return true;
    }
    return false;
}

bool open_in_this_process(const std::string& path) {
    // No descriptor is named -1, so nothing is left out.
    return open_in_this_process_other_than(path, -1);
}

// Each of the three waits has its own budget of ms rounds.
bool serve_fifo_once(const std::string& path, const std::string& value, int ms) {
    int fd = -1;
    for (int waited = 0; fd < 0 && waited < ms; ++waited) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // ENXIO: no reader yet
        if (fd < 0)
            usleep(1000);
    }
    if (fd < 0)
        return false;
    // A reader still inside open() counts as a reader but holds no descriptor yet.
    for (int waited = 0; waited < ms && !open_in_this_process_other_than(path, fd); ++waited)
        usleep(1000);
    // The descriptor is still non-blocking, so a value larger than the pipe's room is cut short
    // and the result is false.
    ssize_t w = write(fd, value.data(), value.size());
    // Closing the write end is what gives the reader its end of file.
    close(fd);
    for (int waited = 0; waited < ms && open_in_this_process(path); ++waited)
        usleep(1000);
    return w == static_cast<ssize_t>(value.size());
}

// Occurrences do not overlap: "aa" is found once in "aaa", since the search resumes at index 2.
// The needle must not be empty, or the position would never advance.
int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos;
         pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}

} // namespace pmtest

// The radio client library, faked for the tests.
extern "C" {
HRilClient OpenClient_RILD(void) {
    auto& r = pmtest::radio();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.open_ok ? &pmtest::g_handle_storage : nullptr;
}
int RegisterUnsolicitedHandler(HRilClient, uint32_t id, RilUnsolicitedHandler handler) {
    auto& r = pmtest::radio();
    std::lock_guard<std::mutex> lock(r.lock);
    // A refused registration is not recorded.
    if (r.register_result != 0)
        return r.register_result;
    r.registrations.emplace_back(id, handler != nullptr);
    return 0;
}
int Connect_RILD(HRilClient) {
    auto& r = pmtest::radio();
    std::lock_guard<std::mutex> lock(r.lock);
    ++r.connect_calls;
    // Counted failures come before the set result: with 2 failures and result 0, three calls
    // return -1, -1, 0, and connect_calls is 3.
    if (r.connect_failures > 0) {
        --r.connect_failures;
        return -1;
    }
    return r.connect_result;
}
int InvokeOemRequestHookRaw(HRilClient, char* data, size_t len) {
    auto& r = pmtest::radio();
    std::function<void(const std::string&)> seen;
    int result;
    {
        // The callback and result are copied under the lock and the callback runs after its
        // release, so it may call FakeRadio itself without deadlock. It already finds this request
        // in requests(), and a result it sets applies from the next call.
        std::lock_guard<std::mutex> lock(r.lock);
        r.requests.emplace_back(data, len);
        seen = r.on_request;
        result = r.invoke_result;
    }
    if (seen)
        seen(std::string(data, len));
    return result;
}
int CloseClient_RILD(HRilClient) {
    auto& r = pmtest::radio();
    std::lock_guard<std::mutex> lock(r.lock);
    ++r.close_calls;
    return r.close_result;
}
}

int main(int argc, char** argv) {
    // Checked first, so a peer process creates no log file and runs no tests.
    if (argc > 1 && std::strcmp(argv[1], "--pcsync-peer") == 0)
        return pmtest::pcsync_peer_main(argc, argv);
    // Time is scaled for every wait of the daemon (read once per process, so set it first).
    setenv("PORTMUXD_TIME_SCALE", "1000", 0);
    char tmpl[] = "/tmp/pm-router-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
        close(fd);
    pmtest::g_log_path = tmpl;
    // Replaces an inherited value, unlike the time scale above, because log() must read the very
    // file the daemon writes.
    setenv("PORTMUXD_LOG", tmpl, 1);
    ::testing::InitGoogleTest(&argc, argv);
    int r = RUN_ALL_TESTS();
    unlink(tmpl);
    return r;
}
