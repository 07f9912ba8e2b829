// Tests of the download port search against a scratch serial-port map.
// Budgets are scaled by KAVO3HOME_TIME_SCALE from the test environment.
#include "serial/port_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32_api.h"
#include "serial/serial_map.h"
#include "serial/serial_test_support.h"

namespace {

TEST(ComNumber, DigitsAfterTheFirstThreeCharacters) {
    struct Row {
        const wchar_t* name;
        int32_t number;
    };
    // The first three characters are skipped without being compared, so XYZ3 gives 3. CO ends
    // before that point and gives 0. Conversion stops at the first character that is no digit, so
    // COM5a gives 5.
    const Row rows[] = {{L"COM12", 12}, {L"COM7", 7},    {L"COM", 0},  {L"CO", 0},
                        {L"", 0},       {L"COMX", 0},    {L"XYZ3", 3}, {L"COM9 ", 9},
                        {L"COM5a", 5},  {L"COM256", 256}};
    for (const Row& row : rows) {
        EXPECT_EQ(KavoComNumberFromName(row.name), row.number)
            << testing::PrintToString(std::wstring(row.name));
    }
    EXPECT_EQ(KavoComNumberFromName(nullptr), 0);
}

TEST(PortSearch, FindsTheLowestDeviceNumber) {
    using Values = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* what;
        Values values;
        int32_t port;
    };
    // The search asks for device names 0 to 255 in turn and returns at the first one that answers.
    // In the first row kvcdmdm1 is asked before kvcdmdm3, which gives 15 although COM9 is the
    // lower port. An overlong value makes its query fail, and the search goes on to the next
    // device.
    const Row rows[] = {
        {"lowest device wins, not lowest COM",
         {{"\\Device\\kvcdmdm3", "COM9"}, {"\\Device\\kvcdmdm1", "COM15"}},
         15},
        {"first device at once", {{"\\Device\\kvcdmdm0", "COM4"}}, 4},
        {"two-digit COM number", {{"\\Device\\kvcdmdm7", "COM12\n"}}, 12},
        {"line end of the value tolerated", {{"\\Device\\kvcdmdm2", "COM3\r\n"}}, 3},
        {"last device number", {{"\\Device\\kvcdmdm255", "COM21"}}, 21},
        {"other serial devices ignored",
         {{"\\Device\\Serial0", "COM1"}, {"\\Device\\kvcdmdm5", "COM6"}, {"kvcdmdm1", "COM2"}},
         6},
        {"a value too long for the data buffer is skipped",
         {{"\\Device\\kvcdmdm0", "COM" + std::string(200, '1')}, {"\\Device\\kvcdmdm9", "COM8"}},
         8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchSerialMap map;
        ASSERT_TRUE(map.ok());
        for (const auto& [name, data] : row.values) {
            ASSERT_TRUE(map.AddValue(name, data));
        }
        // A COMn port link beside the values is not a value the search looks at.
        ASSERT_TRUE(map.LinkPort("COM99", "/dev/null"));
        EXPECT_EQ(FindDownloadPort(), row.port);
    }
}

TEST(PortSearch, MissingMapGivesMinusOne) {
    ScratchSerialMap map;
    ASSERT_TRUE(map.ok());
    std::string missing = map.dir() + "/no-such-map";
    // The map directory is taken from the environment at each open, so this turns the search away
    // from the scratch map. Opening fails, and -1 comes back without a single pass.
    setenv("KAVO3HOME_SERIALCOMM", missing.c_str(), 1);
    EXPECT_EQ(FindDownloadPort(), -1);
    // A plain file is no map either.
    ASSERT_TRUE(map.AddValue("plain", "COM1"));
    std::string plain = map.dir() + "/plain";
    setenv("KAVO3HOME_SERIALCOMM", plain.c_str(), 1);
    EXPECT_EQ(FindDownloadPort(), -1);
}

TEST(PortSearch, DeviceListedLaterIsFound) {
    ScratchSerialMap map;
    ASSERT_TRUE(map.ok());
    // Adds the device while the search below is already making its passes; each pass queries the
    // map afresh. 30 of the 600 budget seconds, scaled alike, leave ample time.
    std::thread plugger([&map] {
        KavoSleepBudgetMs(30000); // 30 s at the specified timing
        map.AddValue("\\Device\\kvcdmdm4", "COM17");
    });
    EXPECT_EQ(FindDownloadPort(), 17);
    // Joined before map goes out of scope, because the thread uses it by reference.
    plugger.join();
}

TEST(PortSearch, NoDeviceWithinTheBudgetGivesZero) {
    ScratchSerialMap map;
    ASSERT_TRUE(map.ok());
    // Device 256 is beyond the candidates and never found.
    ASSERT_TRUE(map.AddValue("\\Device\\kvcdmdm256", "COM5"));
    // Lasts for the whole scaled budget, because a pass that finds nothing is repeated until the
    // budget is used up.
    EXPECT_EQ(FindDownloadPort(), 0);
}

TEST(SerialMap, QueryGivesTheComNameAsWideText) {
    ScratchSerialMap map;
    ASSERT_TRUE(map.ok());
    ASSERT_TRUE(map.AddValue("\\Device\\kvcdmdm1", "COM15\n"));
    ASSERT_TRUE(map.LinkPort("\\Device\\kvcdmdm2", "/dev/null")); // not a regular file
    KavoSerialMap serialMap;
    ASSERT_TRUE(serialMap.Open());
    WCHAR data[KavoSerialMap::kDataBytes / sizeof(WCHAR) + 1] = {};
    EXPECT_TRUE(serialMap.Query(L"\\Device\\kvcdmdm1", data, KavoSerialMap::kDataBytes));
    EXPECT_EQ(std::wstring(data), L"COM15");
    EXPECT_FALSE(serialMap.Query(L"\\Device\\kvcdmdm2", data, KavoSerialMap::kDataBytes));
    EXPECT_FALSE(serialMap.Query(L"\\Device\\kvcdmdm3", data, KavoSerialMap::kDataBytes));
    // A name with a slash is refused before a path is built from it.
    EXPECT_FALSE(serialMap.Query(L"../escape", data, KavoSerialMap::kDataBytes));
    // "COM15" and its NUL need 6 units.
    EXPECT_FALSE(serialMap.Query(L"\\Device\\kvcdmdm1", data, 5 * sizeof(WCHAR)));
    serialMap.Close();
    // Close drops the stored directory, and a query without one fails at once.
    EXPECT_FALSE(serialMap.Query(L"\\Device\\kvcdmdm1", data, KavoSerialMap::kDataBytes));
}

} // namespace
