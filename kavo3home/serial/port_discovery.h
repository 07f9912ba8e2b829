// Download port discovery over the serial-port map (portable: only portable code lives here).
// Waits until the phone's download port (\Device\kvcdmdm0..255) is listed in the serial-port map
// and gives its COM number. The map is reached through serial_map.h (registry on Windows, a
// directory on Linux).
#pragma once

#include <cstdint>

// The COM number of the lowest-numbered download device listed ("COM12" gives 12); 0 when none
// was listed within the search budget (about 600 s, scaled by KAVO3HOME_TIME_SCALE); -1 when the
// serial-port map cannot be opened. Blocks the calling thread for the whole search.
int32_t FindDownloadPort();

// The number written after the first three characters of a COM name ("COM12" -> 12, "COMX" ->
// 0), as the search converts it.
int32_t KavoComNumberFromName(const wchar_t* comName);
