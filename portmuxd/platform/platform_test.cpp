// Tests of the host platform stand-ins against a temporary sandbox root.
#include "platform/clock.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/properties.h"
#include "platform/restart.h"
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Checks the platform calls by their visible effects: files under a temporary root, return values,
// errno, exit codes and text on standard error. The fixture gives each test that uses paths a
// fresh root and points PORTMUXD_ROOT at it. The log tests put a file in place of descriptor 2 and
// look at it before and after a wait or the end of a batch, which shows whether a line was held.
// Tests whose call ends the process or uses up its descriptors run that call in a child process.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pm-platform-XXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl must be a writable array and root_
        // is taken from it afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("PORTMUXD_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "properties");
    }
    void TearDown() override {
        // Removal goes by root_, not by the environment, because some tests change PORTMUXD_ROOT.
        fs::remove_all(root_);
        unsetenv("PORTMUXD_ROOT");
    }
    void write(const fs::path& rel, const std::string& content) {
        fs::create_directories((root_ / rel).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the content can be read at once.
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }
    // A missing file reads as an empty string, so a comparison with expected text fails instead of
    // stopping the test.
    std::string read(const fs::path& rel) {
        std::ifstream in(root_ / rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path root_;
};

TEST_F(SandboxTest, PathsResolveUnderRoot) {
    EXPECT_EQ(pm_path("/dev/ttyGS0"), root_.string() + "/dev/ttyGS0");
    // Trailing slashes on the root must be dropped, or the joined path would hold "///data".
    setenv("PORTMUXD_ROOT", (root_.string() + "//").c_str(), 1);
    EXPECT_EQ(pm_path("/data/.usb_stream"), root_.string() + "/data/.usb_stream");
}

TEST_F(SandboxTest, PathWithoutSandboxRootEndsTheProcess) {
    for (const char* root : {"", "/", "///"}) {
        // "///" must count as "/": with its slashes removed nothing is left to serve as a sandbox.
        setenv("PORTMUXD_ROOT", root, 1);
        EXPECT_FALSE(pm_sandbox_root_ok()) << root;
        // The death test runs the call in a child process, so the loop goes on to the next root.
        EXPECT_DEATH(pm_path("/sys/power/state"), "PORTMUXD_ROOT must name a sandbox") << root;
    }
}

TEST_F(SandboxTest, PropertyGetCases) {
    struct Case {
        const char* name;
        const char* file; // null: no file
        const char* def;
        std::string want;
    };
    // The cases keep a pointer into this string, so it must outlive them. Its 200 characters must
    // come back cut to PROPERTY_VALUE_MAX - 1, with the last byte left for the terminating zero.
    std::string longv(200, 'x');
    const Case cases[] = {
        {"ro.product.model", "QM-V5200", nullptr, "QM-V5200"},
        {"ro.build.PDA", "I9000XX\n", nullptr, "I9000XX\n"}, // nothing stripped
        {"gsm.allowIS.set", nullptr, nullptr, ""},
        {"gsm.allowIS.set", nullptr, "1", "1"},
        {"ril.sw_ver", "", "dflt", "dflt"}, // empty counts as unset
        {"ril.long", longv.c_str(), nullptr, std::string(PROPERTY_VALUE_MAX - 1, 'x')},
    };
    for (const auto& c : cases) {
        // Removing the file first makes a null entry mean an unset property, whatever an earlier
        // case of the same name wrote.
        fs::remove(root_ / "properties" / c.name);
        if (c.file)
            write(fs::path("properties") / c.name, c.file);
        char value[100] = {};
        int n = property_get(c.name, value, c.def);
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.name;
        EXPECT_EQ(std::string(value, n), c.want) << c.name;
        EXPECT_EQ(value[n], '\0');
    }
}

TEST_F(SandboxTest, PropertyNamesCannotLeaveTheFolder) {
    // The file lies one level above the properties folder, where a plain join with "../secret"
    // would find it.
    write("secret", "top");
    char value[100] = {};
    EXPECT_EQ(property_get("../secret", value, nullptr), 0);
    // A refused name acts like an unset one: the default "d" is copied and its length, 1,
    // returned.
    EXPECT_EQ(property_get("..", value, "d"), 1);
    EXPECT_STREQ(value, "d");
}

TEST_F(SandboxTest, ShellGovernorCommandWritesInsideSandbox) {
    fs::create_directories(root_ / "sys/devices/system/cpu/cpu0/cpufreq");
    const char* cmd =
        "echo \"performance\" > /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
    EXPECT_EQ(pm_system(cmd), 0);
    EXPECT_EQ(read("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "performance\n");
    // The record holds the command as given, with the phone path and not the one under the root.
    EXPECT_EQ(read("shell-commands"), std::string(cmd) + "\n");
}

TEST_F(SandboxTest, ShellRedirectionFailures) {
    // The result is a wait status as system(3) gives it: exit code 1 sits in the second byte, so
    // the value is 256.
    EXPECT_EQ(pm_system("echo x > /no/such/dir/file"), 1 << 8);
    EXPECT_EQ(pm_system("echo x > /../escape"), 1 << 8);
    EXPECT_EQ(pm_system("reboot"), 0); // recorded, never run
    // Commands that failed are recorded as well, in the order they were given.
    EXPECT_EQ(read("shell-commands"), "echo x > /no/such/dir/file\necho x > /../escape\nreboot\n");
}

// The lowest descriptor number not in use: the same before and after a call that leaves
// nothing open.
int lowest_free_fd() {
    // dup takes the lowest free number, so a leaked descriptor shows as a higher result next time.
    // Descriptor 0 must be open for this to work.
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

TEST_F(SandboxTest, LocalServerReplacesAStaleFileAndTakesConnections) {
    write("data/.usb_stream", "stale");
    // Starts at a value other than None, so the check below proves that the call reset it.
    PmLocalServerStep failed = PmLocalServerStep::Listen;
    int s = pm_socket_local_server("/data/.usb_stream", 1, &failed);
    ASSERT_GE(s, 0) << std::strerror(errno);
    EXPECT_EQ(failed, PmLocalServerStep::None);
    EXPECT_TRUE(fs::is_socket(root_ / "data/.usb_stream"));
    EXPECT_NE(::fcntl(s, F_GETFD) & FD_CLOEXEC, 0);

    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (root_ / "data/.usb_stream").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A connection completes as soon as it is in the listen queue, so one thread can connect first
    // and accept afterwards.
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    int a = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(a, 0) << std::strerror(errno);
    for (int fd : {a, c, s})
        ::close(fd);
}

TEST_F(SandboxTest, LocalServerFailureNamesTheStepAndLeavesNoDescriptor) {
    struct Case {
        const char* what;
        std::string phone_path;
        int err;
    };
    // In the first case bind itself fails on the missing folder. In the second the path has 126
    // characters even before the root is added, more than sun_path holds, and bind is not reached,
    // yet the step reported is still Bind.
    const Case cases[] = {
        {"folder missing", "/no/such/dir/.usb_stream", ENOENT},
        {"path longer than an address holds", "/data/" + std::string(120, 'x'), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        int before = lowest_free_fd();
        PmLocalServerStep failed = PmLocalServerStep::None;
        // Cleared so that an error left by an earlier call cannot pass for the expected one.
        errno = 0;
        EXPECT_EQ(pm_socket_local_server(c.phone_path.c_str(), 1, &failed), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(failed, PmLocalServerStep::Bind) << c.what;
        // Both failures come after the socket was created, so an equal number shows that it was
        // closed again.
        EXPECT_EQ(lowest_free_fd(), before) << c.what;
    }
}

// In a child process: with no descriptor to be had, the socket step fails. Exits 0 when the
// failure was reported as that step with EMFILE.
[[noreturn]] void server_without_descriptors() {
    // Both the soft and the hard limit become 0. Descriptors already open keep working, but a new
    // one fails with EMFILE. An unprivileged process cannot raise the hard limit again, hence the
    // child process.
    rlimit none{};
    ::setrlimit(RLIMIT_NOFILE, &none);
    PmLocalServerStep failed = PmLocalServerStep::None;
    int r = pm_socket_local_server("/data/.usb_stream", 1, &failed);
    bool ok = r == -1 && errno == EMFILE && failed == PmLocalServerStep::Socket;
    ::_exit(ok ? 0 : 1);
}

TEST_F(SandboxTest, LocalServerWithoutAFreeDescriptorFailsAtTheSocket) {
    EXPECT_EXIT(server_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(Clock, ScaledTimeoutsNeverVanish) {
    EXPECT_EQ(pm_scaled_ms(0), 0);
    // The exact value is not compared because the scale comes from the environment; at any scale 1
    // ms must stay at least 1.
    EXPECT_GE(pm_scaled_ms(1), 1);
    EXPECT_EQ(pm_scaled_ms(2000), static_cast<long long>(2000 / pm_time_scale()));
    timeval tv{2, 500000};
    pm_scale_timeval(&tv);
    long long us = tv.tv_sec * 1000000LL + tv.tv_usec;
    // The result is truncated to whole microseconds, so it may lie up to 1 below the exact
    // quotient.
    EXPECT_NEAR(static_cast<double>(us), 2500000.0 / pm_time_scale(), 1.0);
}

// Standard error (where the log goes without PORTMUXD_LOG) into a file, while it lives.
class StderrCapture {
public:
    // The members are initialised in declaration order, so the old descriptor 2 is saved before
    // the body replaces it.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
        if (file_)
            ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
        if (file_)
            std::fclose(file_);
    }
    // Reads with pread at its own offset. Descriptor 2 shares its file offset with file_, so a
    // plain read would move the place where the next log line lands. It also lets another thread
    // look while lines are being written.
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    FILE* file_;
    int saved_;
};

TEST(LogBatch, LinesAreHeldUntilTheThreadWaits) {
    if (std::getenv("PORTMUXD_LOG"))
        GTEST_SKIP() << "the log goes to PORTMUXD_LOG, not to standard error";
    // Declared outside the inner block, so the batch ends and writes its lines while standard
    // error is still captured.
    StderrCapture err;
    {
        PmLogBatch batch;
        PM_LOG("first line\n");
        PM_LOG("second line\n");
        EXPECT_EQ(err.text().find("first line"), std::string::npos); // held
        // Even a sleep of zero writes the batch out, since the flush comes before the time is
        // looked at.
        pm_sleep_us(0);
        const std::string text = err.text();
        EXPECT_NE(text.find("first line\n"), std::string::npos);
        EXPECT_LT(text.find("first line\n"), text.find("second line\n"));
        PM_LOG("third line\n");
    }
    EXPECT_NE(err.text().find("third line\n"), std::string::npos); // the batch's end
}

TEST(LogBatch, APollWritesTheHeldLinesOnlyWhenItIsAboutToBlock) {
    if (std::getenv("PORTMUXD_LOG"))
        GTEST_SKIP() << "the log goes to PORTMUXD_LOG, not to standard error";
    struct Case {
        const char* what;
        bool ready;     // the descriptor is readable before the call
        int timeout_ms; // of the call
        int result;     // what the call returns
        bool written;   // the held line is out when the call returns
    };
    // The last case goes through the whole of pm_poll: the first poll with no wait returns 0, the
    // held line is written, and the second poll waits 1 ms, which scaling never takes to 0, and
    // returns 0 too.
    const Case cases[] = {
        {"ready: no wait, the line stays held", true, -1, 1, false},
        {"ready, with a time-out", true, 1000, 1, false},
        {"not ready, no wait asked: held", false, 0, 0, false},
        {"not ready, a time-out to wait out: written first", false, 1, 0, true},
    };
    for (const Case& c : cases) {
        StderrCapture err;
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        if (c.ready) {
            ASSERT_EQ(::write(p[1], "x", 1), 1);
        }
        {
            PmLogBatch batch;
            PM_LOG("held line\n");
            pollfd fd{p[0], POLLIN, 0};
            EXPECT_EQ(pm_poll(&fd, 1, c.timeout_ms), c.result) << c.what;
            // Checked inside the block, because the end of the batch writes the line in every
            // case.
            EXPECT_EQ(err.text().find("held line\n") != std::string::npos, c.written) << c.what;
        }
        EXPECT_NE(err.text().find("held line\n"), std::string::npos) << c.what; // the batch's end
        ::close(p[0]);
        ::close(p[1]);
    }
}

TEST(LogBatch, ABatchOpenedInsideADirectScopeLeavesTheOuterOneHolding) {
    if (std::getenv("PORTMUXD_LOG"))
        GTEST_SKIP() << "the log goes to PORTMUXD_LOG, not to standard error";
    StderrCapture err;
    {
        PmLogBatch outer;
        PM_LOG("one\n");
        {
            // Making the scope active sends out "one" first, which keeps it ahead of "two".
            PmLogDirect direct;
            PM_LOG("two\n");
            // Destroyed before the direct scope, in reverse order of declaration, so it begins and
            // ends entirely within it.
            PmLogBatch inner;
            PM_LOG("three\n");
        }
        PM_LOG("four\n");
        const std::string text = err.text();
        EXPECT_LT(text.find("one\n"), text.find("two\n"));
        EXPECT_LT(text.find("two\n"), text.find("three\n"));
        EXPECT_NE(text.find("three\n"), std::string::npos);
        // The end of the direct scope must bring back the outer batch's holding; otherwise "four"
        // would already be out here.
        EXPECT_EQ(text.find("four\n"), std::string::npos); // held by the outer batch again
    }
    EXPECT_NE(err.text().find("four\n"), std::string::npos);
}

TEST(LogBatch, NothingIsHeldWhileAPollWaits) {
    if (std::getenv("PORTMUXD_LOG"))
        GTEST_SKIP() << "the log goes to PORTMUXD_LOG, not to standard error";
    StderrCapture err;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The descriptor becomes ready only once the line is out: a wait that held it would never
    // end (the helper gives up after 10 s so that the test fails instead of hanging).
    std::atomic<bool> seen{false};
    // The helper watches the captured text while the main thread blocks in pm_poll, and makes the
    // pipe readable only after the line has appeared.
    std::thread helper([&] {
        for (int i = 0; i < 10000 && !seen; ++i) {
            seen = err.text().find("held while waiting\n") != std::string::npos;
            if (!seen)
                ::usleep(1000);
        }
        // Written even when the line was never seen, since the poll below has no time limit and
        // would not return otherwise.
        EXPECT_EQ(::write(p[1], "x", 1), 1);
    });
    {
        PmLogBatch batch;
        PM_LOG("held while waiting\n");
        pollfd fd{p[0], POLLIN, 0};
        EXPECT_EQ(pm_poll(&fd, 1, -1), 1);
    }
    // Joined before the pipe is closed and before the captured file goes away, as the helper uses
    // both.
    helper.join();
    EXPECT_TRUE(seen);
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(SandboxTest, RestartWritesTheLinesOfAnOpenBatchBeforeTheProcessEnds) {
    if (std::getenv("PORTMUXD_LOG"))
        GTEST_SKIP() << "the log goes to PORTMUXD_LOG, not to standard error";
    // The process ends inside the restart call, so the batch's destructor never runs and the line
    // must have been written out by the call itself. The pattern also asks for it ahead of the
    // closing message.
    EXPECT_EXIT(
        {
            PmLogBatch batch;
            PM_LOG("about to restart\n");
            pm_platform_restart("download");
        },
        ::testing::ExitedWithCode(0), "about to restart\n(.|\n)*the daemon ends here");
    // The child inherited PORTMUXD_ROOT, so the request it recorded is found under this test's
    // root.
    EXPECT_EQ(read("reboot-requests"), "download\n");
}

} // namespace
