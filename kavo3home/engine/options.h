// The host's options block as the engine keeps it: DownloadOptions of the public header, pinned
// to the layout hosts fill, and the sizes the engine's fields take from it.
#pragma once

#include <cstddef>

#include "kavo3home.h"
#include "platform/win32_api.h"

// Paths are NUL-terminated wide texts in fields of this many units.
constexpr int KAVO_PATH_UNITS = 260;
constexpr int KAVO_PACKAGE_SLOTS = 4;

static_assert(KAVO3HOME_PATH_UNITS == KAVO_PATH_UNITS);
static_assert(KAVO3HOME_PACKAGE_SLOTS == KAVO_PACKAGE_SLOTS);
static_assert(offsetof(DownloadOptions, transferParamB) == 28);
static_assert(offsetof(DownloadOptions, pathSet) == 32);
static_assert(offsetof(DownloadOptions, paths) == 48);
static_assert(offsetof(DownloadOptions, pitPath) == 48 + 4 * 260 * sizeof(WCHAR));
static_assert(offsetof(DownloadOptions, dumpPath) == 48 + 5 * 260 * sizeof(WCHAR));
static_assert(offsetof(DownloadOptions, customDelaySeconds) == 48 + 6 * 260 * sizeof(WCHAR));
static_assert(sizeof(DownloadOptions) == 48 + 6 * 260 * sizeof(WCHAR) + 4);
