// Small pieces shared by the package benchmarks: a steady clock in seconds, running a peer
// program, and the ustar header of a one-file member.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kvbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Runs argv (searched on PATH) with stdout to outPath, created or truncated; returns the exit
// status, or -1 when it could not start or did not exit normally.
int Run(const std::vector<std::string>& args, const char* outPath = "/dev/null");

// Fills the 512-byte header of a regular file member (mode 0644, owner 0, time 0) with its
// checksum.
void UstarHeader(char* header, const std::string& name, uint64_t size);

} // namespace kvbench
