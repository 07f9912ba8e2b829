// Windows: the real Win32 API and the Windows runtime (msvcrt) under the names the library uses.
// Reached only through platform/win32_api.h. Wide format texts follow the runtime's rules: %s
// and %c take wide arguments.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

// The module handle of the file this code was linked into (Kavo3Home.dll, or the program when
// kavo3home_core is linked statically).
HMODULE KavoOwnModuleHandle();
