// Package bytes for the tool's system tests: data that differs from offset to offset, and tar
// members made by hand (the archivers' own forms are tested elsewhere).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tooltest {

// n bytes of a pattern of its own for each seed, so misplaced data shows.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// One ustar-like member: a 512-byte header with name, mode and size, then the data padded.
inline std::string TarMember(const std::string& name, const std::string& data) {
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), name.size());
    std::snprintf(&header[100], 8, "%07o", 0644);
    char size[13];
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
    std::memcpy(&header[124], size, 12);
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return header + padded;
}

} // namespace tooltest
