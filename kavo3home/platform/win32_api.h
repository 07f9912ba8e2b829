// The one header through which engine, protocol and serial code reach Win32: portable only.
// It brings the Windows runtime names and our framework layer too. On Windows the real
// <windows.h>; on Linux our stand-ins (the build puts the platform's folder, posix/ or win32/,
// on the include path, so kavo_win32_base.h is that platform's).
#pragma once

#include "kavo_win32_base.h"
#include "platform/clock.h"
#include "platform/framework.h"
