// The serial-port map as the port search reads it (portable: only portable code lives here).
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM on Windows (win32/serial_map.cpp), the directory named by
// env KAVO3HOME_SERIALCOMM (default /tmp/kavo3home/SERIALCOMM) on Linux (posix/serial_map.cpp).
#pragma once

#include <cstdint>

#include "platform/win32_api.h"

class KavoSerialMap {
public:
    static constexpr DWORD kDataBytes = 128;

    KavoSerialMap() = default;
    ~KavoSerialMap(); // closes
    KavoSerialMap(const KavoSerialMap&) = delete;
    KavoSerialMap& operator=(const KavoSerialMap&) = delete;

    // Opens the map for querying values; false when it is missing or unreadable.
    bool Open();
    // The data of value name (a COM name, wide text), NUL-terminated within dataBytes bytes;
    // false when there is no such value or it cannot be read.
    bool Query(const WCHAR* name, WCHAR* data, DWORD dataBytes);
    void Close();

private:
    void* key = nullptr; // registry key (Windows), or the map's directory path (Linux)
};

// Linux: the map directory (env KAVO3HOME_SERIALCOMM or the default). Windows: empty text.
const char* KavoSerialMapDirectory();
