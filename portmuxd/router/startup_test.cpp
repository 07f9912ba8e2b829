// Tests of start-up pieces: the signal handlers and the privilege drop.
#include "router/router_test_support.h"
#include "router/startup.h"
#include "router/state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pmtest::read_some;

// Runs the signal handlers and the privilege drop in child processes, since a term signal ends the
// process and a dropped user cannot be regained. The parent judges each child by its exit status
// and by the log, or by status text the child sends through a pipe.
class StartupTest : public pmtest::RouterTest {};

TEST_F(StartupTest, TermSignalsCloseAndExitZero) {
    struct Case {
        int sig;
        bool port_open;
    };
    // The last case leaves usb_fd at -1, so the line about the closed USB device must be absent.
    const Case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGQUIT, true}, {SIGTERM, false}};
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        mark_log();
        // The PC-sync slot gets a dup of the port's descriptor because shutdown closes both slots,
        // and one shared number would be closed twice. Status 3 is reached only when pm_term_wait
        // finds no pipe, which fails the case.
        EXPECT_EXIT(
            {
                alarm(10); // a handler stuck on a lock would end by SIGALRM, not status 0
                pm_install_signal_handlers();
                usb_fd = c.port_open ? sv[0] : -1;
                pcsync_client_sock = dup(sv[0]);
                {
                    // A lock is held when the signal lands: the handler must not need it.
                    std::lock_guard<std::mutex> held(usb_fd_lock);
                    raise(c.sig);
                }
                // The handler only woke the main thread, which ends the process.
                if (pm_term_wait())
                    pm_term_shutdown();
                _exit(3);
            },
            ::testing::ExitedWithCode(0), "")
            << c.sig;
        std::string l = log();
        EXPECT_EQ(pmtest::count_of(l, "Term signal received\n"), 1) << c.sig;
        EXPECT_EQ(pmtest::count_of(l, "\n\nUSB device closed\n"), c.port_open ? 1 : 0) << c.sig;
        close(sv[0]);
        close(sv[1]);
    }
}

TEST_F(StartupTest, UserSignalsOnlyLog) {
    // Status 7 means that both words kept their values. The second SIGUSR1 shows that the handler
    // stays installed after its first run.
    EXPECT_EXIT(
        {
            pm_install_signal_handlers();
            data_path = DATA_PATH_SMD;
            usb_fd = 5;
            raise(SIGUSR1);
            raise(SIGUSR2);
            raise(SIGUSR1);
            _exit(data_path == DATA_PATH_SMD && usb_fd == 5 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
    std::string l = log();
    EXPECT_EQ(pmtest::count_of(l, "SIGUSR1 signal received\n"), 2);
    EXPECT_EQ(pmtest::count_of(l, "SIGUSR2 signal received\n"), 1);
    EXPECT_EQ(l.find("Term signal received"), std::string::npos);
}

// Returns the whole first line that starts with the key, or an empty string when none does, so a
// missing line fails the comparison.
std::string status_line(const std::string& status, const std::string& key) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return line;
    }
    return "";
}

TEST_F(StartupTest, PrivilegesDropToTheSystemUserWithFiveCapabilities) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the user needs root";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The drop happens in a child so that the test process keeps root for later tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pm_set_privileges();
        std::ifstream in("/proc/self/status");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        ssize_t ignored = write(p[1], s.data(), s.size());
        (void)ignored;
        _exit(0);
    }
    // While the parent held its own write end, the child's exit would not bring end of file on the
    // pipe.
    close(p[1]);
    std::string status = read_some(p[0], 1 << 16, 5000);
    close(p[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The four numbers are the real, effective, saved and file-system user ids; a leftover 0 in
    // one of them would mean an incomplete drop.
    EXPECT_EQ(status_line(status, "Uid:"), "Uid:\t1000\t1000\t1000\t1000");
    // 0x603002 has bits 1, 12, 13, 21 and 22 set, one for each kept capability.
    EXPECT_EQ(status_line(status, "CapEff:"), "CapEff:\t0000000000603002");
    EXPECT_EQ(status_line(status, "CapPrm:"), "CapPrm:\t0000000000603002");
    EXPECT_EQ(status_line(status, "CapInh:"), "CapInh:\t0000000000000000");
}

} // namespace
