// Device form of the platform log: every line goes to the platform's liblog, whose
// __android_log_print / __android_log_vprint the daemon calls directly (platform/log.h declares
// them as liblog does). liblog keeps one entry per call, so a batch holds nothing back here.
#include "platform/log.h"

#include <cstring>

extern "C" int __android_log_write(int prio, const char* tag, const char* text);

PmLogBatch::PmLogBatch() = default;
PmLogBatch::~PmLogBatch() = default;
void PmLogBatch::flush() {}
bool PmLogBatch::held() {
    return false;
}

PmLogDirect::PmLogDirect(bool active) : active_(active) {}
PmLogDirect::~PmLogDirect() = default;

void pm_log_signal_safe(const char* text) {
    // liblog writes each entry with one writev(2) to the log socket and takes no lock of ours.
    __android_log_write(ANDROID_LOG_ERROR, PM_LOG_TAG, text ? text : "");
}
