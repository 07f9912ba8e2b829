// Little-endian words in byte buffers: the byte order of every file and wire format of the
// library (partition tables, one-click trailers, requests), whatever the host's order is.
// Portable code only.
#pragma once

#include <cstdint>

namespace kavo::bytes {

constexpr uint16_t LoadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

constexpr uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A signed field (counts, offsets, ids) stored as its 32-bit two's-complement pattern.
constexpr int32_t LoadLe32Signed(const uint8_t* p) {
    return static_cast<int32_t>(LoadLe32(p));
}

constexpr void StoreLe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void StoreLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr void StoreLe32(uint8_t* p, int32_t value) {
    StoreLe32(p, static_cast<uint32_t>(value));
}

} // namespace kavo::bytes
