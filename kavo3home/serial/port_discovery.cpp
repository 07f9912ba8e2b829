// The download port search over the serial-port map: only portable code may live here.
// The map itself is behind serial_map.h (posix/serial_map.cpp, win32/serial_map.cpp).
#include "serial/port_discovery.h"

#include "platform/win32_api.h"
#include "serial/serial_map.h"

namespace {

constexpr int kDeviceCount = 256;
constexpr int16_t kSearchBudgetSeconds = 600;
constexpr int kValueNameUnits = 32;

} // namespace

int32_t KavoComNumberFromName(const wchar_t* comName) {
    if (comName == nullptr) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (comName[i] == L'\0') {
            return 0; // nothing after a name shorter than three characters
        }
    }
    return _wtoi(comName + 3);
}

int32_t FindDownloadPort() {
    KavoSerialMap map;
    if (!map.Open()) {
        return -1;
    }
    int16_t budget = static_cast<int16_t>(KavoBudgetSeconds(kSearchBudgetSeconds));
    do {
        __time64_t passStart = _time64(nullptr);
        for (int i = 0; i < kDeviceCount; ++i) {
            WCHAR name[kValueNameUnits];
            swprintf_s(name, kValueNameUnits, L"\\Device\\kvcdmdm%d", i);
            // One unit more than the value may fill, so the text is always terminated.
            WCHAR data[KavoSerialMap::kDataBytes / sizeof(WCHAR) + 1] = {};
            if (map.Query(name, data, KavoSerialMap::kDataBytes)) {
                map.Close();
                return KavoComNumberFromName(data);
            }
            Sleep(1);
        }
        __time64_t passEnd = _time64(nullptr);
        budget = static_cast<int16_t>(budget - static_cast<int>(_difftime64(passEnd, passStart)));
    } while (budget > 0);
    map.Close();
    return 0;
}
