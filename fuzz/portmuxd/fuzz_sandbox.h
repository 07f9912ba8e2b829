// Shared set-up of the daemon's fuzz targets: a sandbox root of their own in a temporary folder
// (PORTMUXD_ROOT), waits scaled down to nothing, the log sent nowhere, and the PC's side of the
// USB port captured through the write seam.
#pragma once

#include <cstddef>
#include <string>

namespace pmfuzz {

// Makes the sandbox root with the files the daemon reads (properties, the version and profile
// files, the protected radio files, the power and USB files) and sets the environment: waits
// divided by `time_scale` (the default makes the dial gate's second a microsecond). Call
// once, from LLVMFuzzerInitialize, before any daemon code runs. Ends the process when it fails.
void make_sandbox(const char* time_scale = "1000000");

// The sandbox root made by make_sandbox.
const std::string& root();

// Writes a property (the exact content of its file).
void set_property(const char* name, const char* value);

// Every USB write of the daemon goes to a buffer from here on (usb_fd names an open descriptor
// of this process that nothing reads: the seam takes the bytes before any write(2)).
void capture_usb();
// The bytes the daemon wrote to the PC since the last take.
std::string take_usb();
// The same, after waiting (at most `ms` milliseconds) until at least `at_least` bytes came.
std::string take_usb(size_t at_least, int ms);

} // namespace pmfuzz
