// The platform log's own header against the declarations the daemon uses (platform/log.h):
// the priorities and the entry points must be the platform's, since the device build links
// liblog for them. (The two headers cannot meet in one file: both define the priorities.)
#include <android/log.h>

static_assert(ANDROID_LOG_VERBOSE == 2 && ANDROID_LOG_INFO == 4 && ANDROID_LOG_ERROR == 6 &&
              ANDROID_LOG_FATAL == 7 && ANDROID_LOG_SILENT == 8);
// Both entry points have the types the daemon declares (a mismatch does not compile).
[[maybe_unused]] int (*const kPrint)(int, const char*, const char*, ...) = &__android_log_print;
[[maybe_unused]] int (*const kWrite)(int, const char*, const char*) = &__android_log_write;
