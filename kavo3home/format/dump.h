// Dump mode: the parts of a dump (PartCount and PartLength of format/packet.h) and its progress.
// StepDump is a CDownloadEngine member in protocol/dump.cpp. Portable code only.
#pragma once

#include <cstdint>

#include "format/packet.h"

namespace kavo::dump {

// Progress value of a dump: done * 100 / size in double precision, truncated towards zero.
inline int32_t Percent(uint32_t done, uint32_t size) {
    return static_cast<int32_t>(static_cast<double>(done) * 100.0 / static_cast<double>(size));
}

} // namespace kavo::dump
