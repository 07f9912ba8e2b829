// Tests of the serial channel over a pty that plays the phone's download port.
// Open retries are scaled by KAVO3HOME_TIME_SCALE from the test environment.
#include "serial/win_rs232c_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "serial/serial_test_support.h"

namespace {

constexpr int kPort = 12;
constexpr int kPollBoundMs = 20000; // bound for the device side's waits

// Reads exactly n bytes on the device side (or fewer when the bound runs out).
std::string DeviceReceive(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        if (poll(&pfd, 1, kPollBoundMs) <= 0) {
            break;
        }
        char buffer[512];
        ssize_t got = read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

class SerialChannel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(map_.ok());
        ASSERT_TRUE(device_.ok());
        ASSERT_TRUE(map_.LinkPort("COM" + std::to_string(kPort), device_.slave()));
    }
    ScratchSerialMap map_;
    PtyDevice device_;
};

TEST(DeviceName, FormattedUpperCasedAndCutAtTheColon) {
    struct Row {
        int32_t port;
        const wchar_t* name;
    };
    const Row rows[] = {{12, L"\\\\.\\COM12"},
                        {5, L"\\\\.\\COM5"},
                        {0, L"\\\\.\\COM0"},
                        {255, L"\\\\.\\COM255"},
                        {-1, L"\\\\.\\COM-1"}};
    for (const Row& row : rows) {
        WCHAR name[32];
        KavoComDeviceName(row.port, name, 32);
        EXPECT_EQ(std::wstring(name), row.name) << row.port;
    }
}

TEST_F(SerialChannel, WriteAndReadRawBytesBothWays) {
    CWinRs232cSync channel;
    ASSERT_TRUE(channel.Open(kPort));
    EXPECT_TRUE(channel.IsOpen());
    // Bytes that a cooked line discipline would change or swallow.
    const std::string bytes("KVHI\r\n\x03\x04\x11\x13\x7f\xff\0z", 14);
    EXPECT_TRUE(channel.Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(DeviceReceive(device_.master(), bytes.size()), bytes);
    ASSERT_TRUE(device_.Send(bytes));
    char received[14] = {};
    EXPECT_TRUE(channel.Read(received, sizeof received));
    EXPECT_EQ(std::string(received, sizeof received), bytes);
}

TEST_F(SerialChannel, ExactShortAndLateReads) {
    struct Row {
        const char* what;
        std::string first; // sent before the read starts
        std::string later; // sent by a thread once the read is waiting
        uint32_t length;
        std::string expected; // buffer after the read (prefilled with '.')
    };
    const Row rows[] = {
        {"exactly the bytes asked for", "KVOK1234", "", 8, "KVOK1234"},
        {"fewer bytes: the rest unchanged", "12345", "", 8, "12345..."},
        {"bytes that arrive while the read waits", "", "ABCDEFGH", 8, "ABCDEFGH"},
        {"a part now, the rest later", "ABC", "DEFGH", 8, "ABCDEFGH"},
        {"more than asked stays for the next read", "0123456789", "", 4, "0123...."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CWinRs232cSync channel;
        ASSERT_TRUE(channel.Open(kPort));
        if (!row.first.empty()) {
            ASSERT_TRUE(device_.Send(row.first));
        }
        std::thread sender;
        if (!row.later.empty()) {
            sender = std::thread([this, &row] {
                Sleep(20); // the read is normally waiting by now; either way the bytes arrive
                device_.Send(row.later);
            });
        }
        char buffer[8];
        std::memset(buffer, '.', sizeof buffer);
        EXPECT_TRUE(channel.Read(buffer, row.length));
        EXPECT_EQ(std::string(buffer, sizeof buffer), row.expected);
        if (sender.joinable()) {
            sender.join();
        }
        EXPECT_TRUE(channel.Close());
    }
}

// A device that keeps the port open but never answers: the first-byte wait is bounded by default
// (a scaled budget), Read then delivers nothing, and the channel still reads a later answer.
TEST_F(SerialChannel, SilentDeviceEndsTheFirstByteWaitWithNothing) {
    CWinRs232cSync channel;
    EXPECT_EQ(channel.FirstByteWaitLimit(), KavoBudgetMs(CWinRs232cSync::kFirstByteWaitMs));
    ASSERT_NE(channel.FirstByteWaitLimit(), 0u);
    ASSERT_TRUE(channel.Open(kPort));
    // Should the wait not end by itself, a byte ends it long after the bound, so that the test
    // fails on the buffer instead of hanging.
    std::atomic<bool> returned{false};
    std::thread rescue([this, &returned] {
        for (int i = 0; i < 300 && !returned; ++i) {
            Sleep(100);
        }
        if (!returned) {
            device_.Send("!");
        }
    });
    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    bool result = channel.Read(buffer, sizeof buffer);
    returned = true;
    rescue.join();
    EXPECT_TRUE(result); // nothing arrived, but the port is still there
    EXPECT_EQ(std::string(buffer, sizeof buffer), "........");
    EXPECT_EQ(channel.LastReadCount(), 0u);
    ASSERT_TRUE(device_.Send("KVOK"));
    EXPECT_TRUE(channel.Read(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), "KVOK....");
    EXPECT_EQ(channel.LastReadCount(), 4u);
}

TEST_F(SerialChannel, UnpluggedDeviceFailsReadAndWrite) {
    CWinRs232cSync channel;
    ASSERT_TRUE(channel.Open(kPort));
    device_.CloseMaster();
    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_FALSE(channel.Read(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), "........");
    EXPECT_FALSE(channel.Write("KVHI", 4));
    EXPECT_TRUE(channel.Close());
}

TEST_F(SerialChannel, UnplugDuringAReadKeepsWhatArrived) {
    CWinRs232cSync channel;
    ASSERT_TRUE(channel.Open(kPort));
    ASSERT_TRUE(device_.Send("KV"));
    // The unplug must come after the channel took the two bytes (a hang-up discards what is
    // still queued on the line) and before its next look, 10 ms later. A second view of the line
    // (root opens it in spite of TIOCEXCL) sees the bytes land and then leave the queue; without
    // one, a pause has to do.
    std::thread unplug([this] {
        int look = ::open(device_.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (look >= 0) {
            struct pollfd landed {
                look, POLLIN, 0
            };
            int queued = 0;
            if (poll(&landed, 1, kPollBoundMs) == 1) {
                for (int i = 0; i < kPollBoundMs; ++i) {
                    if (ioctl(look, FIONREAD, &queued) != 0 || queued == 0) {
                        break;
                    }
                    Sleep(1);
                }
            }
            ::close(look);
        } else {
            Sleep(20);
        }
        device_.CloseMaster();
    });
    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_TRUE(channel.Read(buffer, sizeof buffer)); // bytes arrived: not a failure
    EXPECT_EQ(std::string(buffer, sizeof buffer), "KV......");
    unplug.join();
}

TEST_F(SerialChannel, CloseTwiceAndInvalidCalls) {
    CWinRs232cSync channel;
    EXPECT_FALSE(channel.Close()); // never opened
    char buffer[8];
    EXPECT_FALSE(channel.Read(buffer, 8));
    EXPECT_FALSE(channel.Write("x", 1));
    ASSERT_TRUE(channel.Open(kPort));
    EXPECT_FALSE(channel.Read(buffer, 0));
    static char big[CWinRs232cSync::kReceiveBufferSize + 1];
    EXPECT_FALSE(channel.Read(big, sizeof big));
    EXPECT_TRUE(channel.Close());
    EXPECT_FALSE(channel.Close());
    EXPECT_FALSE(channel.IsOpen());
    // Reopened after a close.
    EXPECT_TRUE(channel.Open(kPort));
    EXPECT_TRUE(channel.Write("x", 1));
    EXPECT_EQ(DeviceReceive(device_.master(), 1), "x");
}

TEST_F(SerialChannel, PortIsHeldExclusively) {
    CWinRs232cSync first;
    ASSERT_TRUE(first.Open(kPort));
    CWinRs232cSync second;
    EXPECT_FALSE(second.Open(kPort));
    EXPECT_FALSE(second.Close());
    EXPECT_TRUE(first.Close());
    EXPECT_TRUE(second.Open(kPort));
}

TEST_F(SerialChannel, MissingPortFailsAfterElevenAttempts) {
    // COM3 is a regular file, not a tty: every attempt opens it (seen by inotify) and fails.
    std::string entry = map_.dir() + "/COM3";
    FILE* f = std::fopen(entry.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes are watched too: the kernel merges identical events that follow each other.
    ASSERT_GE(inotify_add_watch(watch, entry.c_str(), IN_OPEN | IN_CLOSE), 0);
    CWinRs232cSync channel;
    EXPECT_FALSE(channel.Open(3));
    EXPECT_FALSE(channel.Close());
    int opens = 0;
    alignas(struct inotify_event) char events[4096];
    ssize_t n;
    while ((n = read(watch, events, sizeof events)) > 0) {
        for (char* p = events; p < events + n;) {
            auto* event = reinterpret_cast<struct inotify_event*>(p);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            p += sizeof(struct inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(opens, CWinRs232cSync::kOpenAttempts);
    // A port with no map entry at all fails the same way.
    EXPECT_FALSE(channel.Open(4));
    EXPECT_FALSE(channel.IsOpen());
}

} // namespace
