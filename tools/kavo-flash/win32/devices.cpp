// Which phone on Windows: the registry's serial-port map, read as the library reads it. The map
// is the system's: the tool only reads it. There are no tty paths and no USB tty list here.
#include "devices.h"

#include "text.h"

#include <windows.h>

#include <cwchar>

namespace kavoflash {

namespace {
constexpr int kDeviceCount = 256;
constexpr DWORD kDataBytes = 128;
} // namespace

DeviceList ListDevices(bool) {
    DeviceList list;
    list.mapLocation = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return list;
    list.mapReadable = true;
    for (int i = 0; i < kDeviceCount; ++i) {
        wchar_t name[32];
        std::swprintf(name, 32, L"\\Device\\kvcdmdm%d", i);
        wchar_t data[kDataBytes / sizeof(wchar_t) + 1] = {};
        DWORD size = kDataBytes;
        if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) !=
            ERROR_SUCCESS)
            continue;
        MapPort p;
        p.device = i;
        p.valueName = WideToUtf8(name);
        p.com = WideToUtf8(data);
        p.comNumber = std::wcslen(data) >= 3 ? _wtoi(data + 3) : 0;
        list.ports.push_back(p);
    }
    RegCloseKey(key);
    return list;
}

// Windows opens every serial port for one holder only; the library's open says so itself.
bool PhoneInUse(const std::string&) {
    return false;
}

bool IsTerminalDevice(const std::string& path, std::string& why) {
    why = path + " is no COM name; Windows has no tty paths";
    return false;
}

} // namespace kavoflash
