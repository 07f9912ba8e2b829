// Shared by the transfer benchmarks: one download = a download-sim on its own pty and map
// directory plus a kavo-host process with the real library, with the simulator's timing.
#pragma once

#include "support/harness.h"

#include <memory>
#include <string>
#include <vector>

namespace kvbench {

struct Tools {
    std::string sim = DOWNLOAD_SIM_PATH;
    std::string host = KAVO_HOST_PATH;
    std::string library = KAVO_LIBRARY_PATH;
};

// A tar package holding one image "system.img" of `size` bytes and a partition table that maps
// it to a partition whose transfer groups are 100 MiB (device type 0, 2048-byte pages).
struct Firmware {
    std::string tar;
    std::string pit;
    std::vector<uint8_t> image;
};
bool MakeFirmware(const kvtest::TempDir& dir, size_t size, Firmware& out);

struct DownloadResult {
    bool ok = false;
    std::string problem;
    double transferMs = 0; // first group request to the last group's answer, at the device
    double beginMs = 0;    // the same on the monotonic clock shared by all processes
    double endMs = 0;
    long chunks = 0;
};

class Download {
public:
    Download(const Tools& tools, const kvtest::TempDir& root, int index);
    bool StartSim(const Firmware& fw);
    bool StartHost(const Firmware& fw);
    // Waits for both ends and checks that the image arrived byte for byte.
    DownloadResult Finish(const Firmware& fw);

private:
    const Tools& tools_;
    std::string dir_;
    kvtest::Child sim_;
    kvtest::Child host_;
};

// The floor the protocol's fixed pauses allow for `chunks` chunks: 10 ms before each write,
// 5 ms after it and 10 ms before the acknowledgement is read.
inline double FloorMs(long chunks) {
    return double(chunks) * 25.0;
}

} // namespace kvbench
