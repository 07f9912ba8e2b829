// Tests of choosing a phone: the map and USB ttys read from a fake tree (map directory, /dev and
// sysfs under a temporary directory), what --port accepts and refuses on Linux and on Windows,
// and the texts of the listing.
#include "devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kavoflash {
namespace {

using ::testing::HasSubstr;

// Swallows the progress calls and keeps what the last ToolError said, so a test can check the exit
// code and wording of a refusal. Both fields keep their values over later successful calls.
class NullRenderer final : public Renderer {
public:
    void Begin(const RunInfo&) override {}
    void WaitingForPort(double, const std::string&, const std::string&) override {}
    void OnEvent(const Event&, const FlashMonitor&, int64_t) override {}
    void Waiting(const Wait&, double, const FlashMonitor&, int64_t) override {}
    void Message(unsigned, const std::string&, int64_t, int64_t) override {}
    void ToolNote(const std::string&, const std::string&) override {}
    void Resized(const FlashMonitor&) override {}
    void End(const std::optional<Failure>&, const FlashMonitor&, int64_t) override {}
    void Interrupted(const RunState&, const std::string&, int64_t) override {}
    void ToolError(int exitCode, const std::string& headline, const std::string& detail) override {
        code = exitCode;
        // Headline and detail are joined with one space, so a single substring check can cover
        // either.
        text = headline + " " + detail;
    }
    int code = 0;
    std::string text;
};

// A fake machine: a serial-port map, a /dev and a /sys under one temporary directory, set in
// the environment while it lives; and a real pty to stand for a phone's tty.
class FakeTree {
public:
    FakeTree() {
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char templ[] = "/tmp/kavo-devices-test.XXXXXX";
        root_ = mkdtemp(templ);
        // Parents stand before their children, because mkdir makes one level at a time.
        for (const char* d : {"/map", "/dev", "/sys", "/sys/class", "/sys/class/tty",
                              "/sys/devices", "/sys/devices/usb1"})
            mkdir((root_ + d).c_str(), 0755);
        // Set before a test calls ListDevices, so the listing reads this tree and not the real
        // map, /dev and /sys of the machine.
        setenv("KAVO3HOME_SERIALCOMM", (root_ + "/map").c_str(), 1);
        setenv("KAVO_FLASH_DEV_ROOT", (root_ + "/dev").c_str(), 1);
        setenv("KAVO_FLASH_SYS_ROOT", (root_ + "/sys").c_str(), 1);
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The other side of the pty can be opened only after grantpt and unlockpt. If a step
        // fails, `pty_` stays empty, and the tests that need a terminal stop at their first
        // assertion. The name is copied, as ptsname may reuse its buffer.
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            pty_ = ptsname(master_);
    }
    ~FakeTree() {
        unsetenv("KAVO3HOME_SERIALCOMM");
        unsetenv("KAVO_FLASH_DEV_ROOT");
        unsetenv("KAVO_FLASH_SYS_ROOT");
        // The master side is held open for the life of the object; once it is closed, the path in
        // `pty_` no longer leads to this terminal.
        if (master_ >= 0)
            close(master_);
        // A failed removal is only reported: a destructor has no result to return, and the test's
        // own verdict should stand.
        std::string cmd = "rm -rf '" + root_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", root_.c_str());
    }
    const std::string& Root() const { return root_; }
    const std::string& Pty() const { return pty_; }
    // `rel` starts with a slash and is appended to the root. The temporary stream closes at the
    // end of the statement, so the file is complete before the next call reads it.
    void Write(const std::string& rel, const std::string& text) const {
        std::ofstream(root_ + rel) << text;
    }
    // The target need not exist, which lets a test make an entry that leads nowhere.
    void Link(const std::string& target, const std::string& rel) const {
        EXPECT_EQ(symlink(target.c_str(), (root_ + rel).c_str()), 0) << rel;
    }
    // A USB device with an ACM interface whose tty is `name`.
    void UsbAcm(const std::string& name, const std::string& usbDir, const std::string& serial,
                const std::string& ttyTarget) const {
        const std::string dev = "/sys/devices/usb1/" + usbDir;
        mkdir((root_ + dev).c_str(), 0755);
        // The interface directory, such as 1-2:1.0, lies below the device directory 1-2. The tty's
        // "device" link leads to the interface, while the serial number and the other texts are
        // files of its parent, so a reader has to go up from the link.
        mkdir((root_ + dev + "/" + usbDir + ":1.0").c_str(), 0755);
        Write(dev + "/idVendor", "1f3a\n");
        Write(dev + "/idProduct", "0c02\n");
        // No file is made for an empty serial, as opposed to an empty file; the listing must cope
        // with its absence.
        if (!serial.empty())
            Write(dev + "/serial", serial + "\n");
        Write(dev + "/manufacturer", "Test Maker\n");
        Write(dev + "/product", "Download Port\n");
        mkdir((root_ + "/sys/class/tty/" + name).c_str(), 0755);
        Link(root_ + dev + "/" + usbDir + ":1.0", "/sys/class/tty/" + name + "/device");
        // The /dev entry is itself a link, either to the real pty or to a path that does not
        // exist.
        Link(ttyTarget, "/dev/" + name);
    }

private:
    std::string root_;
    std::string pty_;
    // Stays -1 if no pty could be opened, and the destructor then closes nothing.
    int master_ = -1;
};

// Each refused text fails at a different check or for a different reason: "COM" is too short and
// the /dev path too long, "LPT1" has a fitting length but another prefix, "COM7a" ends in a
// letter, and "COM0" parses as zero.
TEST(DevicesTest, ComNames) {
    struct Case {
        const char* text;
        std::optional<int> number;
    } cases[] = {{"COM7", 7},
                 {"com12", 12},
                 {"Com255", 255},
                 {"COM", std::nullopt},
                 {"COM0", std::nullopt},
                 {"COM7a", std::nullopt},
                 {"/dev/ttyACM0", std::nullopt},
                 {"LPT1", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(ComNameNumber(c.text), c.number) << c.text;
}

// Builds two map entries and three USB ttys, of which one pair belongs together, and follows that
// data from the files through ListDevices to both output forms.
TEST(DevicesTest, ReadsTheMapAndTheUsbTtysOfAFakeTree) {
    FakeTree t;
    ASSERT_FALSE(t.Pty().empty());
    // Listed out of order and with a gap: the lowest device number comes first, whatever its
    // COM number; an entry of another name is no download port.
    t.Write("/map/\\Device\\kvcdmdm3", "COM9\r\n");
    // One entry ends in a carriage return and newline and this one in a newline alone; the names
    // expected below have neither.
    t.Write("/map/\\Device\\kvcdmdm1", "COM15\n");
    t.Write("/map/\\Device\\Serial0", "COM1\n");
    // Ties COM15 to the first tty. COM9 gets no such link, so its `tty` must come out empty.
    t.Link(t.Root() + "/dev/ttyACM0", "/map/COM15");
    t.UsbAcm("ttyACM0", "1-2", "R3CT40ABCD", t.Pty());
    // Made before ttyACM2, and also before it in plain text order, so the expected order below
    // holds only if the ttys are sorted by number.
    t.UsbAcm("ttyACM10", "1-3", "", "/nonexistent-tty");
    t.UsbAcm("ttyACM2", "1-4", "SECOND", "/nonexistent-tty");
    // A serial port of another kind, which must not appear among the USB ttys.
    t.Write("/dev/ttyS0", "");

    DeviceList list = ListDevices();
    EXPECT_TRUE(list.mapReadable);
    EXPECT_EQ(list.mapLocation, t.Root() + "/map");
    // Three value files were written, but Serial0 is no download port, so two remain.
    ASSERT_EQ(list.ports.size(), 2u);
    EXPECT_EQ(list.ports[0].device, 1);
    EXPECT_EQ(list.ports[0].com, "COM15");
    EXPECT_EQ(list.ports[0].comNumber, 15);
    // The path is the one that the map's link names, under the fake /dev; it is not followed
    // further to the pty behind it.
    EXPECT_EQ(list.ports[0].tty, t.Root() + "/dev/ttyACM0");
    EXPECT_EQ(list.ports[0].usbSerial, "R3CT40ABCD");
    EXPECT_EQ(list.ports[1].com, "COM9");
    EXPECT_EQ(list.ports[1].tty, "") << "COM9 has no entry in the map";

    ASSERT_EQ(list.ttys.size(), 3u);
    EXPECT_EQ(list.ttys[0].path, t.Root() + "/dev/ttyACM0");
    EXPECT_EQ(list.ttys[1].path, t.Root() + "/dev/ttyACM2");
    // Number 10 comes after 2.
    EXPECT_EQ(list.ttys[2].path, t.Root() + "/dev/ttyACM10");
    EXPECT_EQ(list.ttys[0].serial, "R3CT40ABCD");
    EXPECT_EQ(list.ttys[0].vendorId, "1f3a");
    EXPECT_EQ(list.ttys[0].productId, "0c02");
    EXPECT_EQ(list.ttys[0].product, "Download Port");
    EXPECT_EQ(list.ttys[0].com, "COM15");
    EXPECT_EQ(list.ttys[2].serial, "");
    // No map entry leads to this tty, so the link back from tty to COM name stays empty.
    EXPECT_EQ(list.ttys[1].com, "");

    const std::string r = t.Root();
    // Compares the whole text, so the column widths are checked too: "COM15" is filled to 7
    // characters, the value name to 20 and the serial to 24. The paths under the temporary root
    // exceed their 16 characters and are followed by a single space.
    EXPECT_EQ(FormatDeviceList(list, true),
              "Serial-port map " + r +
                  "/map:\n"
                  "  COM15  \\Device\\kvcdmdm1    " +
                  r +
                  "/dev/ttyACM0 serial R3CT40ABCD <- taken when no --port is given\n"
                  "  COM9   \\Device\\kvcdmdm3    (no device)\n"
                  "USB serial ports:\n"
                  "  " +
                  r +
                  "/dev/ttyACM0 serial R3CT40ABCD       1f3a:0c02  Test Maker Download Port = "
                  "COM15\n"
                  "  " +
                  r +
                  "/dev/ttyACM2 serial SECOND           1f3a:0c02  Test Maker Download Port "
                  "(not in the map)\n"
                  "  " +
                  r +
                  "/dev/ttyACM10 serial (none)           1f3a:0c02  Test Maker Download Port "
                  "(not in the map)\n"
                  "Choose one with --port COMn or --port TTY; --all flashes them all.\n");
    // The backslashes of the value name are doubled once for JSON and once more for the C++
    // literal. The entry without a device has null for both its tty and its serial.
    EXPECT_THAT(DeviceListJson(list),
                HasSubstr("\"ports\":[{\"com\":\"COM15\",\"com_number\":15,\"device\":1,"
                          "\"value_name\":\"\\\\Device\\\\kvcdmdm1\",\"tty\":\"" +
                          r +
                          "/dev/ttyACM0\",\"usb_serial\":\"R3CT40ABCD\",\"first\":true},"
                          "{\"com\":\"COM9\",\"com_number\":9,\"device\":3,\"value_name\":"
                          "\"\\\\Device\\\\kvcdmdm3\",\"tty\":null,\"usb_serial\":null,"
                          "\"first\":false}]"));
    // A tty with no serial file and no map entry gives null for both fields, not an empty text.
    EXPECT_THAT(DeviceListJson(list),
                HasSubstr("{\"tty\":\"" + r +
                          "/dev/ttyACM10\",\"usb_serial\":null,\"vendor_id\":\"1f3a\","
                          "\"product_id\":\"0c02\",\"manufacturer\":\"Test Maker\",\"product\":"
                          "\"Download Port\",\"com\":null}"));
}

TEST(DevicesTest, AMissingMapIsSaidSo) {
    FakeTree t;
    // Overrides the path that FakeTree has just set; its destructor clears the variable, so the
    // change does not reach the next test.
    setenv("KAVO3HOME_SERIALCOMM", (t.Root() + "/nothing").c_str(), 1);
    DeviceList list = ListDevices();
    EXPECT_FALSE(list.mapReadable);
    // The heading differs from that of an empty map, and the USB part is still printed.
    EXPECT_EQ(FormatDeviceList(list, true),
              "Serial-port map " + t.Root() +
                  "/nothing: cannot be read (no download port can be found there)\n"
                  "USB serial ports: none\n");
    EXPECT_EQ(DeviceListJson(list),
              "{\"map\":\"" + t.Root() +
                  "/nothing\",\"map_readable\":false,\"ports\":[],\"usb_ttys\":[]}");
}

// Runs the table through ChoosePort for both platforms on one machine, which works because the
// platform comes in as `ttyPaths`. The list is filled by hand, so no map is read.
TEST(DevicesTest, WhatPortAcceptsAndRefuses) {
    FakeTree t;
    ASSERT_FALSE(t.Pty().empty());
    t.Write("/regular", "x");
    DeviceList list;
    list.mapReadable = true;
    list.mapLocation = "MAP";
    // One entry for each outcome: COM7 leads to a real terminal, COM8 to a device that is no
    // terminal, and COM9 to nothing.
    list.ports = {{0, "\\Device\\kvcdmdm0", "COM7", 7, t.Pty(), ""},
                  {1, "\\Device\\kvcdmdm1", "COM8", 8, "/dev/null", ""},
                  {2, "\\Device\\kvcdmdm2", "COM9", 9, "", ""}};
    struct Case {
        std::string text;
        bool ttyPaths;
        bool ok;
        std::string tty;
        int com;
        // A part of headline and detail joined by a space; the empty text of the accepted rows
        // matches anything.
        std::string words;
    } cases[] = {
        {"COM7", true, true, t.Pty(), 7, ""},
        {"com7", true, true, t.Pty(), 7, ""},
        {t.Pty(), true, true, t.Pty(), 1, ""},
        {"COM8", true, false, "", 0, "COM8 of the serial-port map is no terminal device."},
        {"COM9", true, false, "", 0, "COM9 of the serial-port map leads to no device."},
        {"COM10", true, false, "", 0,
         "COM10 is not a download port of the serial-port map. The serial-port map MAP lists "
         "COM7, COM8, COM9"},
        {"/dev/null", true, false, "", 0,
         "Cannot use --port /dev/null: it is not a terminal device. /dev/null is a character "
         "device but no terminal."},
        {t.Root() + "/regular", true, false, "", 0, "/regular is a regular file."},
        {t.Root(), true, false, "", 0, " is a directory."},
        {"/nonexistent/tty", true, false, "", 0, "/nonexistent/tty: No such file or directory."},
        // Windows: the first of the system's map is the only choice there is.
        {"COM7", false, true, "", 7, ""},
        {"COM8", false, false, "", 0,
         "Cannot choose COM8 here: the library always takes the first download port of the "
         "serial-port map, COM7. On Windows that map is the system's (MAP)"},
        {t.Pty(), false, false, "", 0, "--port takes a COM name here, such as COM7."},
    };
    for (const auto& c : cases) {
        // Names the row and platform in a failure message, since all rows share the same
        // expectations.
        SCOPED_TRACE(c.text + (c.ttyPaths ? " (Linux)" : " (Windows)"));
        PortChoice p = ChoosePort(c.text, list, c.ttyPaths);
        EXPECT_EQ(p.ok, c.ok);
        // Refused rows expect an empty tty and number 0, so a refusal must not leave a half-made
        // choice behind.
        EXPECT_EQ(p.tty, c.tty);
        EXPECT_EQ(p.comNumber, c.com);
        EXPECT_THAT(p.headline + " " + p.detail, HasSubstr(c.words));
    }
    // The map is marked readable on purpose; otherwise the detail would say that it cannot be
    // read.
    DeviceList empty;
    empty.mapReadable = true;
    empty.mapLocation = "MAP";
    EXPECT_THAT(ChoosePort("COM7", empty, true).detail,
                HasSubstr("The serial-port map MAP lists no download port."));
}

// Changes one list step by step, so each expectation shows the effect of a single change.
TEST(DevicesTest, SeveralPhonesSayWhichIsTakenAndHowToChoose) {
    DeviceList list;
    list.mapReadable = true;
    // Neither ports nor ttys: there is nothing to advise, and the text is empty.
    EXPECT_EQ(SeveralPhonesNotice(list, true), "");
    // The second tty has no serial number, so the notice names it without brackets.
    list.ttys = {{"/dev/ttyACM0", "R3CT", "1f3a", "0c02", "", "", ""},
                 {"/dev/ttyUSB0", "", "0403", "6001", "", "", ""}};
    EXPECT_EQ(SeveralPhonesNotice(list, true),
              "The serial-port map lists no download port, but this machine has USB serial "
              "ports: /dev/ttyACM0 (serial R3CT), /dev/ttyUSB0. If one is the phone, name it "
              "with --port /dev/ttyACM0.");
    // The same ttys give no notice when tty paths are not accepted, as the advice could not be
    // followed.
    EXPECT_EQ(SeveralPhonesNotice(list, false), "");
    // One listed port ends the advice about USB ttys, even though the ttys are still in the list.
    list.ports = {{0, "\\Device\\kvcdmdm0", "COM7", 7, "/dev/ttyACM0", ""}};
    EXPECT_EQ(SeveralPhonesNotice(list, true), "");
    // Device number 4 leaves a gap after 0; the notice counts entries and takes the second one, so
    // the gap does not matter.
    list.ports.push_back({4, "\\Device\\kvcdmdm4", "COM8", 8, "/dev/ttyACM1", ""});
    EXPECT_EQ(SeveralPhonesNotice(list, true),
              "2 phones in the serial-port map (COM7, COM8): the library takes the first, COM7 "
              "(/dev/ttyACM0). Choose another with --port COM8 or --port /dev/ttyACM1; flash "
              "them all at once with --all.");
    // Without ttys the notice leaves out the bracketed path, as it would look on Windows.
    list.ports[0].tty.clear();
    list.ports[1].tty.clear();
    EXPECT_EQ(SeveralPhonesNotice(list, false),
              "2 phones in the serial-port map (COM7, COM8): the library takes the first, COM7. "
              "On Windows no other can be chosen: the map is the system's; unplug the phones "
              "you do not mean to flash now.");
}

// Goes through SelectPort with a real map directory: first a choice that succeeds, then a refusal,
// then two runs without --port.
TEST(DevicesTest, SelectPortPublishesTheChosenPhoneUnderItsComName) {
    FakeTree t;
    ASSERT_FALSE(t.Pty().empty());
    t.Write("/map/\\Device\\kvcdmdm0", "COM7\n");
    t.Write("/map/\\Device\\kvcdmdm1", "COM8\n");
    // COM7, the first entry, leads to a device that is no terminal, so naming it must fail, while
    // COM8 leads to the pty.
    t.Link("/dev/null", "/map/COM7");
    t.Link(t.Pty(), "/map/COM8");
    setenv("TMPDIR", t.Root().c_str(), 1);
    NullRenderer renderer;
    std::ostringstream out;
    std::string hint;
    {
        // The inner block ends the life of this PortMap before the environment is pointed back at
        // the fake map.
        PortMap map;
        // The test process holds the master side of this pty itself, and that must not make the
        // phone count as in use, or the call would return the usage error.
        ASSERT_EQ(SelectPort("COM8", false, map, renderer, out, hint), 0) << renderer.text;
        EXPECT_EQ(hint, t.Pty() + " as COM8");
        // The run's own map: one entry, device 0, that leads to the chosen phone.
        const std::string dir = map.Directory();
        // Publishing redirects the same variable through which the map is found, so the library
        // reads the private map.
        EXPECT_EQ(std::string(getenv("KAVO3HOME_SERIALCOMM")), dir);
        // The chosen phone was device 1 in the fake map but is device 0 here, which makes it the
        // first one found.
        std::ifstream entry(dir + "/\\Device\\kvcdmdm0");
        std::string com;
        std::getline(entry, com);
        EXPECT_EQ(com, "COM8");
        // readlink writes no terminating zero. The array starts out zeroed and one byte is held
        // back, so the text is always ended.
        char target[256] = {};
        ASSERT_GT(readlink((dir + "/COM8").c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), t.Pty());
    }
    // Undoes the redirection by Publish; without this the next call would not see the two entries
    // of the fake map.
    setenv("KAVO3HOME_SERIALCOMM", (t.Root() + "/map").c_str(), 1);
    PortMap map;
    // ChoosePort refuses before Publish is reached. The refusal goes to the renderer with exit
    // code 2.
    EXPECT_EQ(SelectPort("COM7", false, map, renderer, out, hint), 2);
    EXPECT_EQ(renderer.code, 2);
    EXPECT_THAT(renderer.text, HasSubstr("COM7 of the serial-port map is no terminal device."));
    // Neither the accepted nor the refused --port call writes a notice; `out` is used only when no
    // port is named.
    EXPECT_EQ(out.str(), "");
    // No --port: the notice names the phone taken, as text or as a JSON line.
    EXPECT_EQ(SelectPort("", false, map, renderer, out, hint), 0);
    EXPECT_THAT(out.str(), HasSubstr("Note: 2 phones in the serial-port map (COM7, COM8): the "
                                     "library takes the first, COM7"));
    // A stream of its own keeps the JSON line apart from the plain text collected above.
    std::ostringstream json;
    EXPECT_EQ(SelectPort("", true, map, renderer, json, hint), 0);
    EXPECT_THAT(json.str(), HasSubstr("{\"event\":\"several_phones\",\"ports\":[\"COM7\","
                                      "\"COM8\"],\"taken\":\"COM7\",\"text\":\"2 phones"));
    // FakeTree clears only its own three variables, so the test clears this one itself.
    unsetenv("TMPDIR");
}

} // namespace
} // namespace kavoflash
