// The end-to-end fixtures themselves: a wait that runs out kills what it waited for and fails
// the test with what the program had printed, and the results a test reads afterwards are
// whatever arrived, never a read past their end.
#include "host_run.h"
#include "sim_client.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>

namespace kvtest {
namespace {

const std::string kSim = DOWNLOAD_SIM_PATH;

TEST(EndToEndFixture, PartKeepsToWhatExists) {
    const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
    struct Row {
        size_t size, from, to;
        std::vector<std::string> expected;
    } rows[] = {
        {7, 2, 5, {"c", "d", "e"}}, {3, 2, 5, {"c"}}, {2, 2, 5, {}}, {0, 2, 5, {}}, {7, 5, 2, {}},
        {7, 0, 9, seven},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " [" + std::to_string(row.from) + ", " +
                     std::to_string(row.to) + ")");
        const std::vector<std::string> v(seven.begin(), seven.begin() + long(row.size));
        EXPECT_EQ(Part(v, row.from, row.to), row.expected);
    }
}

TEST(EndToEndFixture, TailKeepsTheLastLines) {
    struct Row {
        std::string text;
        size_t lines;
        std::string expected;
    } rows[] = {
        {"a\nb\nc\n", 2, "b\nc\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"a\nb\nc\n", 3, "a\nb\nc\n"},
        {"a\nb\nc\n", 9, "a\nb\nc\n"},
        {"\nx", 1, "x"},
        {"", 3, ""},
        {"a\nb\n", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Tail(row.text, row.lines), row.expected);
    }
}

// Each wait is given a budget far below what the program needs: the simulators wait for a host
// that never comes, and the host searches a port map without ports at the real time scale.
TEST(EndToEndFixture, AWaitThatRunsOutFailsTheTestWithWhatItSaw) {
    {
        SCOPED_TRACE("simulator that no host ends");
        EndToEnd e2e;
        SimInstance& sim = e2e.StartSim({});
        int status = 0;
        EXPECT_NONFATAL_FAILURE(status = e2e.FinishSim(sim, 50),
                                "download-sim (COM7) did not end within 50 ms");
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_FALSE(sim.child.Running());
        // A test comparing part of the requests sees that none came.
        EXPECT_EQ(Part(sim.Requests(), 2, 5), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("host that finds no port");
        EndToEnd e2e;
        HostResult host;
        EXPECT_NONFATAL_FAILURE(host = e2e.RunHost({}, {"KAVO3HOME_TIME_SCALE=1"}, 50),
                                "kavo-host did not end within 50 ms and was killed");
        EXPECT_TRUE(host.timedOut);
        EXPECT_EQ(host.status, 128 + SIGKILL);
    }
    {
        SCOPED_TRACE("simulator whose client never connects");
        SimClient client(kSim);
        ASSERT_TRUE(client.Start({}, /*connect=*/false));
        int status = 0;
        EXPECT_NONFATAL_FAILURE(status = client.Finish(50),
                                "download-sim did not end within 50 ms");
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(client.log, std::vector<std::string>{});
    }
}

// A report in a child's output fails the test whether the child ended by itself or was killed
// at the end; a clean child's output does not.
TEST(EndToEndFixture, AChildsSanitizerReportFailsTheTest) {
    struct Row {
        const char* what;
        const char* script;
        bool killed;
        bool reported;
    } rows[] = {
        {"clean", "echo done; echo 'no error: fine' >&2", false, false},
        {"ASan on stderr", "echo '==7==ERROR: AddressSanitizer: heap-use-after-free' >&2", false,
         true},
        {"UBSan on stderr", "echo 'a.cpp:3:5: runtime error: signed integer overflow' >&2", false,
         true},
        {"TSan, then killed", "echo 'WARNING: ThreadSanitizer: data race (pid=7)' >&2; sleep 30",
         true, true},
        {"LSan on stdout", "echo '==7==ERROR: LeakSanitizer: detected memory leaks'", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        auto run = [&] {
            Child child;
            ASSERT_TRUE(child.Start({"/bin/sh", "-c", row.script}, {}, dir / "out", dir / "err"));
            if (row.killed) {
                WaitForFirstLine(dir / "err", 20000);
                EXPECT_EQ(child.Wait(50), 128 + SIGKILL);
            } else {
                EXPECT_EQ(child.Wait(20000), 0);
            }
        };
        if (row.reported) {
            EXPECT_NONFATAL_FAILURE(run(), "/bin/sh reported");
        } else {
            run();
        }
    }
}

} // namespace
} // namespace kvtest
