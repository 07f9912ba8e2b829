// Which phone: the download ports of the serial-port map as the library searches it, the USB
// serial ttys beside them, and the choice that --port makes among them. Portable code only;
// the reading of the map, of /dev and of sysfs is platform code (posix/devices.cpp,
// win32/devices.cpp).
#pragma once

#include "renderer.h"
#include "system.h"

#include <optional>
#include <string>
#include <vector>

namespace kavoflash {

// One download port of the serial-port map: \Device\kvcdmdm<device> -> its COM name.
struct MapPort {
    int device = 0;        // the number in the value name, 0 to 255
    std::string valueName; // "\Device\kvcdmdm0"
    std::string com;       // the value's data as stored, e.g. "COM7"
    int comNumber = 0;     // as the library converts it ("COM7" -> 7)
    std::string tty;       // Linux: where the map's COM<n> entry leads; empty if nowhere
    std::string usbSerial; // the USB serial number of that tty, when it is a USB tty
};

// A USB serial tty (Linux: /dev/ttyACM*, /dev/ttyUSB*) with what sysfs says of its device.
struct UsbTty {
    std::string path;     // "/dev/ttyACM0" (under the /dev root in use)
    std::string serial;   // the USB serial number; empty when the device has none
    std::string vendorId; // "04d8", as sysfs writes it
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string com; // the COM name of the map entry that leads to this tty, if any
};

struct DeviceList {
    std::string mapLocation; // Linux: the map directory; Windows: the registry key
    bool mapReadable = false;
    std::vector<MapPort> ports; // by device number: the first is the one the library takes
    std::vector<UsbTty> ttys;   // empty on Windows
};

// Reads the serial-port map (and, on Linux, with `usbTtys`, the USB serial ttys) now.
// Platform code.
DeviceList ListDevices(bool usbTtys = true);

// Linux: whether another process (another run of the library, most likely) holds the phone's
// tty now. Windows: false; its serial ports take one holder only and the library's open says so.
bool PhoneInUse(const std::string& tty);

// Whether `path` names a terminal device (a serial port, a pty); `why` says what it is instead.
// Linux only; Windows has no tty paths.
bool IsTerminalDevice(const std::string& path, std::string& why);

// The COM number of a name such as "COM8" or "com8"; nullopt when `text` is no COM name.
std::optional<int> ComNameNumber(const std::string& text);

// What --port TEXT means against the map: a COM name must be one of its entries.
struct PortChoice {
    bool ok = false;
    std::string tty;      // Linux: the device to publish privately
    int comNumber = 0;    // the COM number the private map gives it (1 for a bare tty)
    std::string headline; // on refusal
    std::string detail;
};
// `ttyPaths` says whether tty paths are accepted (Linux) or only COM names (Windows, where the
// library always takes the first entry of the system's map, so only that one can be chosen).
PortChoice ChoosePort(const std::string& text, const DeviceList& devices, bool ttyPaths);

// No --port: with several phones, which one the library takes and how to take another; with
// none in the map but USB serial ttys on the machine (Linux), how to name one. Else empty.
std::string SeveralPhonesNotice(const DeviceList& devices, bool ttyPaths);

// The run's port: with --port, its private map (Linux) or the check that the library takes
// that port anyway (Windows); without it, the notice when several phones are listed (written to
// `out`, a JSON line with --json). Returns 0, or the exit code after `renderer` said why not.
// `hint` gets what the wait for the port names.
int SelectPort(const std::string& port, bool json, PortMap& map, Renderer& renderer,
               std::ostream& out, std::string& hint);

std::string FormatDeviceList(const DeviceList& devices, bool ttyPaths);
std::string DeviceListJson(const DeviceList& devices);

} // namespace kavoflash
