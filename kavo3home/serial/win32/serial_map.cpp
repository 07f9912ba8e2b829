// Windows: the serial-port map is the registry key HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
#include "serial/serial_map.h"

const char* KavoSerialMapDirectory() {
    return "";
}

KavoSerialMap::~KavoSerialMap() {
    Close();
}

// Drops the key of an earlier Open first, so a repeated Open leaks no handle and a failed one
// leaves the map closed, with Query returning false.
bool KavoSerialMap::Open() {
    Close();
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                      &opened) != ERROR_SUCCESS) {
        return false;
    }
    key = opened;
    return true;
}

bool KavoSerialMap::Query(const WCHAR* name, WCHAR* data, DWORD dataBytes) {
    if (key == nullptr || name == nullptr || data == nullptr) {
        return false;
    }
    // RegQueryValueExW counts in bytes and overwrites the size it is given, hence the local copy;
    // data longer than dataBytes makes the query fail.
    DWORD size = dataBytes;
    return RegQueryValueExW(static_cast<HKEY>(key), name, nullptr, nullptr,
                            reinterpret_cast<LPBYTE>(data), &size) == ERROR_SUCCESS;
}

void KavoSerialMap::Close() {
    if (key != nullptr) {
        RegCloseKey(static_cast<HKEY>(key));
        key = nullptr;
    }
}
