// Maintenance handlers: battery mapping, application list, FOTA answers, and the two restarts
// (which end the process, so they run in a death-test child).
#include "devmgr/devmgr_test_support.h"

namespace devmgr_test {
namespace {

// Checks the handlers at two levels: call() runs one handler on a given echo, while dispatch()
// shows the complete writes with prefix and OK. Battery input comes from a capacity file rewritten
// in the sandbox for each row. The restarts run in child processes, and the parent then reads the
// files they left behind to learn the reason and whether the wake-up was written.
constexpr char kCapacity[] = "/sys/class/power_supply/battery/capacity";

class MaintenanceTest : public DevmgrTest {};

TEST_F(MaintenanceTest, BatteryMapping) {
    struct Row {
        std::string capacity; // as the file holds it
        const char* expected;
    };
    // The rows sit on both sides of the steps, at 4/5, 14/15, 29/30, 49/50, 69/70 and 89/90. Text
    // that is empty or starts with a letter keeps the template's level 3 and 4199 mV.
    for (const Row& r : {
             Row{"100\n", "\r\nBATGETLEVEL=6 VOLT=4210mV\r\n"},
             Row{"0\n", "\r\nBATGETLEVEL=0 VOLT=3600mV\r\n"},
             Row{"4\n", "\r\nBATGETLEVEL=0 VOLT=3600mV\r\n"},
             Row{"5\n", "\r\nBATGETLEVEL=1 VOLT=3640mV\r\n"},
             Row{"9\n", "\r\nBATGETLEVEL=1 VOLT=3640mV\r\n"},
             Row{"10\n", "\r\nBATGETLEVEL=1 VOLT=3640mV\r\n"},
             Row{"12\n", "\r\nBATGETLEVEL=1 VOLT=3640mV\r\n"},
             Row{"14\n", "\r\nBATGETLEVEL=1 VOLT=3640mV\r\n"},
             Row{"15\n", "\r\nBATGETLEVEL=2 VOLT=3700mV\r\n"},
             Row{"17\n", "\r\nBATGETLEVEL=2 VOLT=3700mV\r\n"},
             Row{"29\n", "\r\nBATGETLEVEL=2 VOLT=3700mV\r\n"},
             Row{"30\n", "\r\nBATGETLEVEL=3 VOLT=3800mV\r\n"},
             Row{"49\n", "\r\nBATGETLEVEL=3 VOLT=3800mV\r\n"},
             Row{"50\n", "\r\nBATGETLEVEL=4 VOLT=3900mV\r\n"},
             Row{"69\n", "\r\nBATGETLEVEL=4 VOLT=3900mV\r\n"},
             Row{"70\n", "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n"},
             Row{"89\n", "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n"},
             Row{"90\n", "\r\nBATGETLEVEL=6 VOLT=4150mV\r\n"},
             Row{"95\n", "\r\nBATGETLEVEL=6 VOLT=4150mV\r\n"},
             Row{"75", "\r\nBATGETLEVEL=1 VOLT=3640mV\r\n"}, // no line feed: n is 2
             Row{"x5\n", "\r\nBATGETLEVEL=3 VOLT=4199mV\r\n"},
             // Bytes are compared as unsigned values: 0xC0 is above "4".
             Row{"\xC0\n", "\r\nBATGETLEVEL=1 VOLT=3640mV\r\n"},
             Row{"1\xC0\n", "\r\nBATGETLEVEL=2 VOLT=3700mV\r\n"},
             Row{"", "\r\nBATGETLEVEL=3 VOLT=4199mV\r\n"},
         }) {
        sb.write(kCapacity, r.capacity);
        EXPECT_EQ(call(pm_reply_battery_level, "AT+BATGETLEVEL?\r"),
                  "AT+BATGETLEVEL?\r"s + r.expected)
            << "capacity [" << r.capacity << "]";
    }
    // With the file gone the open fails, and the unpatched template is still sent behind the echo.
    sb.remove(kCapacity);
    EXPECT_EQ(call(pm_reply_battery_level, "E"), "E\r\nBATGETLEVEL=3 VOLT=4199mV\r\n");
}

TEST_F(MaintenanceTest, RepliesAsThePcSeesThem) {
    sb.write(kCapacity, "95\n");
    struct Row {
        std::string chunk;
        std::vector<std::string> writes;
    };
    // Only the application list drops the echo. The FOTA rows show the table's prefix between echo
    // and value, and the lower-case request comes back as it was sent.
    for (const Row& r : {
             Row{"AT+APPLIST\r",
                 {"\r\n+APPLIST:0,1,1,0,1,0,1,0,1,0,0,0,0,0,0,1,0,1,1,1,0,0,1,0,0,0,0,0,0,0,0,0,0,"
                  "0,0,0,0,0,0,0\r\n",
                  "\r\nOK\r\n"}},
             Row{"AT+FOTALOC?\r",
                 {"AT+FOTALOC?\r\r\n+FOTALOC:/Android/data/temp.fota.delta\r\n", "\r\nOK\r\n"}},
             Row{"AT+FOTAREADY?\r", {"AT+FOTAREADY?\r\r\n+FOTAREADY:OKNOERASE\r\n", "\r\nOK\r\n"}},
             Row{"at+batgetlevel?\r",
                 {"at+batgetlevel?\r\r\nBATGETLEVEL=6 VOLT=4150mV\r\n", "\r\nOK\r\n"}},
         }) {
        EXPECT_EQ(dispatch(r.chunk), r.writes) << r.chunk;
    }
}

TEST_F(MaintenanceTest, AppListFlags) {
    std::string list = call(pm_reply_applist, "AT+APPLIST\r");
    ASSERT_EQ(list.size(), 92u);
    // Drops the 11 bytes of CR LF and "+APPLIST:" in front and the CR LF behind, leaving 79
    // characters: 40 flags and 39 commas.
    std::string flags = list.substr(11, list.size() - 13);
    std::string ones;
    int index = 1;
    // A step of 2 skips the commas, and index counts flags from 1, so offset 44 is flag 23.
    for (size_t i = 0; i < flags.size(); i += 2, ++index)
        if (flags[i] == '1')
            ones += std::to_string(index) + " ";
    EXPECT_EQ(ones, "2 3 5 7 9 16 18 19 20 23 ");
    // The index ends one past the last of the 40 flags.
    EXPECT_EQ(index, 41);
}

using MaintenanceDeathTest = MaintenanceTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(MaintenanceDeathTest, RestartsRecordTheirReasonAndEndTheProcess) {
    struct Row {
        const char* chunk;
        const char* reason;
        bool power_state_file;
    };
    // The last row has no power state file and shows that the download restart does not depend on
    // it.
    for (const Row& r :
         {Row{"AT+FOTASTART\r", "arm11_fota\n", true}, Row{"AT+QRX?\r", "download\n", true},
          Row{"at+qrx?\r\n", "download\n", false}}) {
        // Clears the record of the previous row, so the reason read below belongs to this one.
        sb.remove("/reboot-requests");
        if (r.power_state_file)
            sb.write("/sys/power/state", "mem");
        else
            sb.remove("/sys/power/state");
        // The statement runs in a child process that must exit with code 0; its sandbox files
        // remain for the parent to read.
        EXPECT_EXIT(
            {
                CommandBuffer cb(r.chunk);
                pm_process_devmgr_command(cb.bytes, cb.len);
            },
            ::testing::ExitedWithCode(0), "")
            << r.chunk;
        EXPECT_EQ(sb.read("/reboot-requests"), r.reason) << r.chunk;
        EXPECT_TRUE(usb.writes().empty()) << r.chunk << ": a restart sends no reply";
    }
    // The download restart wakes the devices first; the file is written, never created.
    EXPECT_FALSE(sb.exists("/sys/power/state"));
    sb.write("/sys/power/state", "mem");
    EXPECT_EXIT(
        {
            CommandBuffer cb("AT+QRX?\r");
            pm_process_devmgr_command(cb.bytes, cb.len);
        },
        ::testing::ExitedWithCode(0), "");
    // "on" overwrites the first two bytes of "mem" and the file is not truncated, so the final "m"
    // remains.
    EXPECT_EQ(sb.read("/sys/power/state"), "onm");
}

} // namespace
} // namespace devmgr_test
