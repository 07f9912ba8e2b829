// Which phone: listing and choosing among the download ports (portable code only).
#include "devices.h"

#include "text.h"

#include <cstdio>
#include <ostream>

namespace kavoflash {

namespace {

// Joins the names in the order of `devices.ports`, so the first name in a message is the phone the
// library takes by default. COM7 and COM8 give "COM7, COM8". An empty list would give an empty
// text, which each caller rules out beforehand.
std::string ListedComNames(const DeviceList& devices) {
    std::string names;
    for (const auto& p : devices.ports)
        names += (names.empty() ? "" : ", ") + Printable(p.com);
    return names;
}

// Tells what the map does hold, for the detail of a refusal in ChoosePort. The unreadable map is
// tested first: its port list is empty too, and it would otherwise be reported as a map that lists
// no phone.
std::string MapContents(const DeviceList& devices) {
    if (!devices.mapReadable)
        return "The serial-port map " + devices.mapLocation + " cannot be read.";
    if (devices.ports.empty())
        return "The serial-port map " + devices.mapLocation + " lists no download port.";
    return "The serial-port map " + devices.mapLocation + " lists " + ListedComNames(devices) +
           " (kavo-flash devices shows them).";
}

// Turns an empty field into a bare JSON null, so a reader of the listing can tell "none" from a
// text by its type.
std::string JsonOrNull(const std::string& s) {
    return s.empty() ? std::string("null") : JsonString(s);
}

// Text that fills or exceeds the column still gets one space, so neighbouring columns cannot run
// together. "COM9" at width 7 gets three spaces, a path of 30 characters at width 16 gets one;
// nothing is cut off.
std::string Padded(const std::string& s, size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

} // namespace

std::optional<int> ComNameNumber(const std::string& text) {
    // Four to six characters leave room for one to three digits after the prefix, so the result
    // stays at 999 or below and the sum cannot overflow.
    if (text.size() < 4 || text.size() > 6)
        return std::nullopt;
    // Setting bit 0x20 maps an ASCII capital to its small letter, so "COM", "com" and "Com" all
    // match.
    for (size_t i = 0; i < 3; ++i)
        if ((text[i] | 0x20) != "com"[i])
            return std::nullopt;
    int n = 0;
    for (size_t i = 3; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        // For "com12", n goes from 0 to 1 and then to 1 * 10 + 2 = 12. Leading zeros are accepted,
        // so "COM007" is 7.
        n = n * 10 + (text[i] - '0');
    }
    // Zero is no port number; PortChoice uses it as the value for "none chosen".
    if (n == 0)
        return std::nullopt;
    return n;
}

// Whether ComNameNumber can parse the text decides the branch: a COM name is looked up in the map,
// anything else is treated as a tty path. The result starts out as a refusal, so each early return
// fills in the headline and detail, and `ok` is set just before a successful return.
PortChoice ChoosePort(const std::string& text, const DeviceList& devices, bool ttyPaths) {
    PortChoice c;
    if (std::optional<int> number = ComNameNumber(text)) {
        const MapPort* found = nullptr;
        // The first entry wins if two carry the same COM number. The pointer stays valid because
        // it points into the caller's list, which is not changed here.
        for (const auto& p : devices.ports)
            if (found == nullptr && p.comNumber == *number)
                found = &p;
        // Built from the number and not from the typed text, so "com7" is reported as "COM7".
        const std::string name = "COM" + std::to_string(*number);
        if (found == nullptr) {
            c.headline = name + " is not a download port of the serial-port map.";
            c.detail = MapContents(devices);
            return c;
        }
        if (!ttyPaths) {
            // Compares positions in the list, not COM numbers: what counts is whether this is the
            // entry the library reaches first. `front()` exists here, since an entry was found.
            if (found != &devices.ports.front()) {
                c.headline = "Cannot choose " + name +
                             " here: the library always takes the first download port of the "
                             "serial-port map, " +
                             Printable(devices.ports.front().com) + ".";
                c.detail = "On Windows that map is the system's (" + devices.mapLocation +
                           "), so the tool cannot hand the library another port. Unplug the "
                           "other phones or flash them one after another, or flash on Linux, "
                           "where --port gives each run a private map.";
                return c;
            }
            // `tty` stays empty on this path; SelectPort publishes no private map when tty paths
            // are not supported and needs just the number.
            c.ok = true;
            c.comNumber = *number;
            return c;
        }
        // Tested before IsTerminalDevice, so the message blames the map's COM entry and does not
        // complain about an empty path.
        if (found->tty.empty()) {
            c.headline = name + " of the serial-port map leads to no device.";
            c.detail = "Its entry " + name + " in " + devices.mapLocation +
                       " is missing or points nowhere; the phone may have gone.";
            return c;
        }
        std::string why;
        if (!IsTerminalDevice(found->tty, why)) {
            c.headline = name + " of the serial-port map is no terminal device.";
            c.detail = why;
            return c;
        }
        c.ok = true;
        c.tty = found->tty;
        c.comNumber = *number;
        return c;
    }
    // The text is no COM name, and without tty paths nothing else can name a port.
    if (!ttyPaths) {
        c.headline = "--port takes a COM name here, such as COM7.";
        c.detail = MapContents(devices);
        return c;
    }
    std::string why;
    if (!IsTerminalDevice(text, why)) {
        c.headline = "Cannot use --port " + text + ": it is not a terminal device.";
        c.detail = why + ". Give the phone's serial port (such as /dev/ttyACM0) or a COM name "
                         "of the serial-port map; kavo-flash devices lists both.";
        return c;
    }
    // A bare tty has no COM name of its own, so it gets number 1 in the private map:
    // "/dev/ttyACM0" is later announced as "/dev/ttyACM0 as COM1".
    c.ok = true;
    c.tty = text;
    c.comNumber = 1;
    return c;
}

// Covers two separate cases, an empty map beside USB ttys and a map with two or more entries; the
// rest, including a single listed phone, gives an empty string, which SelectPort takes as "print
// nothing".
std::string SeveralPhonesNotice(const DeviceList& devices, bool ttyPaths) {
    if (devices.ports.empty() && !devices.ttys.empty() && ttyPaths) {
        std::string s = "The serial-port map lists no download port, but this machine has USB "
                        "serial ports: ";
        for (size_t i = 0; i < devices.ttys.size(); ++i) {
            const UsbTty& t = devices.ttys[i];
            s += (i ? ", " : "") + Printable(t.path);
            if (!t.serial.empty())
                s += " (serial " + Printable(t.serial) + ")";
        }
        return s + ". If one is the phone, name it with --port " +
               Printable(devices.ttys.front().path) + ".";
    }
    if (devices.ports.size() < 2)
        return {};
    const MapPort& first = devices.ports.front();
    // The second entry serves as the example in the advice below; the size test above guarantees
    // that it exists.
    const MapPort& other = devices.ports[1];
    std::string s = std::to_string(devices.ports.size()) + " phones in the serial-port map (" +
                    ListedComNames(devices) + "): the library takes the first, " +
                    Printable(first.com);
    if (!first.tty.empty())
        s += " (" + first.tty + ")";
    s += ".";
    if (ttyPaths) {
        // The tty form is offered just when the entry leads to a device, since ChoosePort would
        // refuse an empty path.
        s += " Choose another with --port " + Printable(other.com);
        if (!other.tty.empty())
            s += " or --port " + other.tty;
        s += "; flash them all at once with --all.";
    } else {
        s += " On Windows no other can be chosen: the map is the system's; unplug the phones "
             "you do not mean to flash now.";
    }
    return s;
}

// Without --port it looks for the first phone not in use and steps in just when that is not the
// first of the map; with --port it checks the choice and then publishes it. `hint` is written only
// on some successful paths, so the caller's value survives a refusal and a run that simply leaves
// the choice to the library.
int SelectPort(const std::string& port, bool json, PortMap& map, Renderer& renderer,
               std::ostream& out, std::string& hint) {
    const bool ttyPaths = PortOptionSupported();
    // The USB ttys are read only when no port was named: SeveralPhonesNotice uses them, ChoosePort
    // does not.
    const DeviceList devices = ListDevices(port.empty());
    if (port.empty()) {
        // Writes one notice either as a JSON object on a line of its own or as a "Note:" line. An
        // empty `taken` becomes null, which is the case when the map lists no port.
        auto emit = [&](const char* event, const std::string& taken, const std::string& notice) {
            if (json) {
                std::string ports;
                for (const auto& p : devices.ports) {
                    if (!ports.empty())
                        ports += ',';
                    ports += JsonString(p.com);
                }
                out << "{\"event\":\"" << event << "\",\"ports\":[" << ports
                    << "],\"taken\":" << (taken.empty() ? std::string("null") : JsonString(taken))
                    << ",\"text\":" << JsonString(notice) << "}\n";
            } else {
                out << "Note: " << notice << "\n";
            }
            // Pushes the notice out at once, so a program reading the stream sees it before the
            // run goes on.
            out.flush();
        };
        // Linux: the first phone of the map that no other run holds; when that is not the one
        // the library takes, a private map of it steers the library there. An entry whose link
        // leads nowhere is not held: the library waits for it to open, and the run says so.
        size_t free = 0;
        // Ends as the index of the first entry that is not held, which is also the number of held
        // entries before it. With COM7 and COM8 held and COM9 free, it ends at 2. Without tty
        // paths it stays 0.
        if (ttyPaths)
            while (free < devices.ports.size() && !devices.ports[free].tty.empty() &&
                   PhoneInUse(devices.ports[free].tty))
                ++free;
        // The test for an empty map is needed: there 0 == 0 would hold and the run would end with
        // "No free phone".
        if (ttyPaths && !devices.ports.empty() && free == devices.ports.size()) {
            renderer.ToolError(kExitNoDevice, "No free phone.",
                               "Every phone of the serial-port map (" + ListedComNames(devices) +
                                   ") is held by another program, such as another kavo-flash run.");
            return kExitNoDevice;
        }
        // With `free` at 0 the library's own choice is already right and no private map is needed.
        // The index is in range, because the case of all phones held has returned above.
        if (ttyPaths && free > 0) {
            const MapPort& p = devices.ports[free];
            std::string error;
            // The entry keeps its own COM number in the private map, so later messages name the
            // phone as the system's map does.
            if (!map.Publish(p.tty, error, p.comNumber)) {
                renderer.ToolError(kExitToolError, "Cannot set up a serial-port map.", error);
                return kExitToolError;
            }
            hint = p.tty + " as " + Printable(p.com);
            // Names the entries that were passed over, those with an index below `free`.
            std::string busy;
            for (size_t k = 0; k < free; ++k)
                busy += (busy.empty() ? "" : ", ") + Printable(devices.ports[k].com);
            emit("phone_in_use", p.com,
                 busy + (free == 1 ? " is" : " are") +
                     " held by another program (another kavo-flash run, most likely); this run "
                     "takes " +
                     Printable(p.com) + " (" + p.tty +
                     "), the next free phone of the serial-port map.");
            return kExitOk;
        }
        // Reached when the first entry can be left to the library, or when the map has no entries.
        // An empty map is no error here: the notice may name a USB tty, and the run goes on.
        std::string notice = SeveralPhonesNotice(devices, ttyPaths);
        if (!notice.empty())
            emit(devices.ports.empty() ? "no_port_listed" : "several_phones",
                 devices.ports.empty() ? std::string() : devices.ports.front().com, notice);
        return kExitOk;
    }
    PortChoice choice = ChoosePort(port, devices, ttyPaths);
    if (!choice.ok) {
        renderer.ToolError(kExitUsage, choice.headline, choice.detail);
        return kExitUsage;
    }
    // On this side ChoosePort has already made sure that the library takes this very port, so
    // there is nothing to publish.
    if (!ttyPaths) {
        hint = "COM" + std::to_string(choice.comNumber);
        return kExitOk;
    }
    // Comes after ChoosePort, which turns a COM name into the tty to test, and before Publish, so
    // no map is set up for a phone that is refused.
    if (PhoneInUse(choice.tty)) {
        renderer.ToolError(kExitUsage,
                           "Cannot use --port " + port +
                               ": another program holds that phone's port (another kavo-flash "
                               "run, most likely).",
                           choice.tty + " is in use; kavo-flash devices lists the others.");
        return kExitUsage;
    }
    std::string error;
    if (!map.Publish(choice.tty, error, choice.comNumber)) {
        // The same failure gives kExitToolError above but kExitUsage here, where the user named
        // the port.
        renderer.ToolError(kExitUsage, "Cannot use --port " + port + ".", error);
        return kExitUsage;
    }
    hint = choice.tty + " as COM" + std::to_string(choice.comNumber);
    return kExitOk;
}

// An unreadable map, an empty one and a list each get their own heading. The USB ttys follow in
// either case, so a phone that the map lacks can still be found.
std::string FormatDeviceList(const DeviceList& devices, bool ttyPaths) {
    std::string s = "Serial-port map " + devices.mapLocation;
    if (!devices.mapReadable) {
        s += ": cannot be read (no download port can be found there)\n";
    } else if (devices.ports.empty()) {
        s += ": no download port listed\n";
    } else {
        s += ":\n";
        for (size_t i = 0; i < devices.ports.size(); ++i) {
            const MapPort& p = devices.ports[i];
            std::string row = "  " + Padded(Printable(p.com), 7) + Padded(p.valueName, 20);
            if (ttyPaths)
                row += Padded(p.tty.empty() ? "(no device)" : Printable(p.tty), 16);
            if (!p.usbSerial.empty())
                row += "serial " + Printable(p.usbSerial) + " ";
            // Marks the library's own choice by position. Whether another program holds that phone
            // is not looked up for the listing.
            if (i == 0)
                row += "<- taken when no --port is given";
            // Removes the padding of the last filled column, so no row ends in spaces.
            while (!row.empty() && row.back() == ' ')
                row.pop_back();
            s += row + "\n";
        }
    }
    if (ttyPaths) {
        if (devices.ttys.empty()) {
            s += "USB serial ports: none\n";
        } else {
            s += "USB serial ports:\n";
            for (const auto& t : devices.ttys) {
                std::string row = "  " + Padded(Printable(t.path), 16);
                row += Padded("serial " + (t.serial.empty() ? "(none)" : Printable(t.serial)), 24);
                // A tty without a vendor number gets no blank column; the fields after it move
                // left.
                if (!t.vendorId.empty())
                    row += Padded(Printable(t.vendorId) + ":" + Printable(t.productId), 11);
                // Joins maker and product with a space only when both are present.
                std::string name = t.manufacturer;
                if (!t.product.empty())
                    name += (name.empty() ? "" : " ") + t.product;
                if (!name.empty())
                    row += Printable(name) + " ";
                row += t.com.empty() ? "(not in the map)" : "= " + Printable(t.com);
                s += row + "\n";
            }
        }
    }
    if (devices.ports.size() >= 2) {
        if (ttyPaths)
            s += "Choose one with --port COMn or --port TTY; --all flashes them all.\n";
        else
            s += "The library takes the first; on Windows it cannot be told to take another "
                 "(the map is the system's).\n";
    }
    return s;
}

// Gives the same data as FormatDeviceList for programs. Names go through JsonString without
// Printable, and the text has no newline at its end, which is left to the caller.
std::string DeviceListJson(const DeviceList& devices) {
    std::string s = "{\"map\":" + JsonString(devices.mapLocation) +
                    ",\"map_readable\":" + (devices.mapReadable ? "true" : "false") +
                    ",\"ports\":[";
    for (size_t i = 0; i < devices.ports.size(); ++i) {
        const MapPort& p = devices.ports[i];
        // The explicit std::string is needed, as two plain character pointers cannot be added.
        s += std::string(i ? "," : "") + "{\"com\":" + JsonString(p.com) +
             ",\"com_number\":" + std::to_string(p.comNumber) +
             ",\"device\":" + std::to_string(p.device) +
             ",\"value_name\":" + JsonString(p.valueName) + ",\"tty\":" + JsonOrNull(p.tty) +
             ",\"usb_serial\":" + JsonOrNull(p.usbSerial) +
             ",\"first\":" + (i == 0 ? "true" : "false") + "}";
    }
    s += "],\"usb_ttys\":[";
    for (size_t i = 0; i < devices.ttys.size(); ++i) {
        const UsbTty& t = devices.ttys[i];
        s += std::string(i ? "," : "") + "{\"tty\":" + JsonString(t.path) +
             ",\"usb_serial\":" + JsonOrNull(t.serial) +
             ",\"vendor_id\":" + JsonOrNull(t.vendorId) +
             ",\"product_id\":" + JsonOrNull(t.productId) +
             ",\"manufacturer\":" + JsonOrNull(t.manufacturer) +
             ",\"product\":" + JsonOrNull(t.product) + ",\"com\":" + JsonOrNull(t.com) + "}";
    }
    return s + "]}";
}

} // namespace kavoflash
