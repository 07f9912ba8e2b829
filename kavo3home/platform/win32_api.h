// The one header through which engine, protocol and serial code reach Win32, the Windows runtime
// names and our framework layer. On Windows the real <windows.h>; on Linux our stand-ins (the
// build puts the platform's folder, posix/ or win32/, on the include path).
#pragma once

#include "kavo_win32_base.h"
#include "platform/clock.h"
#include "platform/framework.h"
