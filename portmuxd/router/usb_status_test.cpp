// Tests of the USB connection status: reading the switch and state files, and the server passes.
#include "router/router_test_support.h"
#include "router/usb_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using pmtest::FakeRadio;
using pmtest::read_some;

// Both paths lack a leading slash because joining an absolute path to root_ would replace root_
// and leave the sandbox.
const char kSel[] = "sys/class/vnd/switch/usb_sel";
const char kState[] = "sys/class/vnd/switch/usb_state";

std::string usb_status_request(bool configured) {
    // The length 5 is given because the literal holds a zero byte; without it the string would end
    // after two bytes. The sixth byte is the status flag.
    return std::string("\x09\x02\x00\x06\x01", 5) + static_cast<char>(configured ? 1 : 0);
}

class UsbStatusTest : public pmtest::RouterTest {};

TEST_F(UsbStatusTest, ReadsSwitchAndState) {
    struct Case {
        const char* sel;   // null: file missing
        const char* state; // null: file missing
        int want;
    };
    // The rows show that "PDA" may stand anywhere in the switch text but is case-sensitive, and
    // that the state has to match in all 20 characters, with a newline allowed after them.
    const Case cases[] = {
        {"PDA", "USB_STATE_CONFIGURED", 1},
        {"PDA\n", "USB_STATE_CONFIGURED\n", 1},
        {"xxPDAxx", "USB_STATE_CONFIGURED", 1},
        {"PDA", "USB_STATE_CONFIGURE", 0},
        {"PDA", "USB_STATE_DISCONNECTED", 0},
        {"PDA", "usb_state_configured", 0},
        {"PDA", nullptr, 0},
        {nullptr, "USB_STATE_CONFIGURED", 0},
        {"pda", "USB_STATE_CONFIGURED", 0},
    };
    for (const auto& c : cases) {
        // Both files go before each row, so that a null entry really means a missing file and not
        // the one left by the row before.
        fs::remove(root_ / kSel);
        fs::remove(root_ / kState);
        if (c.sel)
            write_file(kSel, c.sel);
        if (c.state)
            write_file(kState, c.state);
        EXPECT_EQ(PmReadUsbStatus(), c.want)
            << (c.sel ? c.sel : "-") << "/" << (c.state ? c.state : "-");
    }
}

TEST_F(UsbStatusTest, SwitchAwayDoesNotReadTheState) {
    write_file(kSel, "MODEM");
    // A FIFO nobody serves: reading it would hang.
    ASSERT_EQ(mkfifo((root_ / kState).c_str(), 0600), 0);
    EXPECT_EQ(PmReadUsbStatus(), 0);
    // The success and failure messages for the state file share this prefix, so its absence shows
    // that no open was even tried.
    EXPECT_EQ(log().find("PmReadUsbStatus File Open"), std::string::npos);
}

TEST_F(UsbStatusTest, NotConfiguredEndsAPcSyncExchange) {
    write_file(kSel, "PDA");
    write_file(kState, "USB_STATE_DISCONNECTED");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The router writes to sv[0] as its PC-sync client, and the test reads what was sent from
    // sv[1].
    pcsync_client_sock = sv[0];
    data_path = DATA_PATH_PC_SYNC;
    EXPECT_EQ(PmReadUsbStatus(), 0);
    EXPECT_EQ(read_some(sv[1], 3), std::string("\x81\x00\x03", 3));
    EXPECT_EQ(data_path.load(), DATA_PATH_DEFAULT);
    // Any other path is left alone and nothing is sent.
    data_path = DATA_PATH_SMD;
    EXPECT_EQ(PmReadUsbStatus(), 0);
    EXPECT_EQ(data_path.load(), DATA_PATH_SMD);
    EXPECT_EQ(read_some(sv[1], 1, 50), "");
    // Cleared before the close, so the global never holds the number of a closed descriptor.
    pcsync_client_sock = -1;
    close(sv[0]);
    close(sv[1]);
}

TEST_F(UsbStatusTest, FirstPassReportsWithoutAPokeThenEachPokeReports) {
    write_file(kSel, "PDA");
    write_file(kState, "USB_STATE_CONFIGURED\n");
    int server = pm_usb_status_listen();
    ASSERT_GE(server, 0);
    // With the flag already false, the pass below would block in accept, since no client exists
    // yet.
    ASSERT_TRUE(usb_status_first_pass.load());
    pm_usb_status_pass(server);
    EXPECT_FALSE(usb_status_first_pass.load());
    EXPECT_EQ(FakeRadio::requests(), std::vector<std::string>{usb_status_request(true)});

    // A client that connects and closes without writing triggers one check and one report.
    write_file(kSel, "MODEM");
    // The client needs its own thread because the pass blocks this one in accept and then in read.
    std::thread poke([this] {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (root_ / "data/.usb_stream").c_str());
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The close gives the server's read an end of file, which ends its wait without a byte.
        close(c);
    });
    pm_usb_status_pass(server);
    poke.join();
    // The list still holds the first pass's request, so exactly one was added by this poke.
    EXPECT_EQ(FakeRadio::requests(),
              (std::vector<std::string>{usb_status_request(true), usb_status_request(false)}));

    // The -3 is the result that the failure message is expected to show after the next pass.
    FakeRadio::set_results(1, 0, 0, -3, 0);
    std::thread poke2([this] {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (root_ / "data/.usb_stream").c_str());
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // This client does write, covering the other way for the server's read to end. The switch
        // still reads "MODEM", so the false branch reports.
        EXPECT_EQ(write(c, "x", 1), 1);
        close(c);
    });
    pm_usb_status_pass(server);
    poke2.join();
    EXPECT_NE(log().find("InvokeOemRequestHookRaw usbstatus false is failure -3\n"),
              std::string::npos);
    close(server);
}

TEST_F(UsbStatusTest, ListenFailureEndsTheProcess) {
    // Without the directory the socket can still be created but its path cannot be bound, which
    // selects the bind message.
    fs::remove_all(root_ / "data");
    // The exit happens in a child process, so the test run goes on; the pattern is matched against
    // stderr, where perror writes.
    EXPECT_EXIT(pm_usb_status_listen(), ::testing::ExitedWithCode(1), "bind error: ");
}

} // namespace
