// Dump mode: part arithmetic and progress. StepDump is a CDownloadEngine member in dump.cpp.
#pragma once

#include <cstdint>

namespace kavo::dump {

constexpr uint32_t kPartSize = 500;

// Number of 500-byte parts for `size` bytes (size > 0): (size - 1) / 500 + 1.
inline uint32_t PartCount(uint32_t size) {
    return size == 0 ? 0 : (size - 1) / kPartSize + 1;
}

// Bytes in part `index` of `size` bytes.
inline uint32_t PartLength(uint32_t size, uint32_t index) {
    const uint32_t start = index * kPartSize;
    return size - start < kPartSize ? size - start : kPartSize;
}

// Progress value of a dump: done * 100 / size in double precision, truncated towards zero.
inline int32_t Percent(uint32_t done, uint32_t size) {
    return int32_t(double(done) * 100.0 / double(size));
}

} // namespace kavo::dump
