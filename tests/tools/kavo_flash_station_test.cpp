// System tests of choosing a phone and of the station: the real kavo-flash with the real
// library against several download-sim phones in one serial-port map. `devices` (with a fake
// /dev and sysfs for the USB serial numbers), --port by COM name, the notice of several phones,
// and --all: phones that succeed beside one that fails, a phone that appears late, the three
// output forms, and both kinds of Ctrl-C.
#include "child_process.h"
#include "test_packages.h"

#include "format/md5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace tooltest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Budgets of the library divided by this: the port search lasts 2 s, open retries ~3 ms.
constexpr const char* kTimeScale = "300";
// Upper bound passed to Wait for one tool run. When it passes, Wait kills the child and gives -1,
// which Run reports as a test failure instead of leaving the suite hanging.
constexpr auto kRunLimit = 120s;

// A partition table of one type-1 entry BOOT that takes boot.img.
std::string BootPit() {
    // The table is a 28-byte header followed by one 132-byte entry, so offsets written as 28 + n
    // are relative to that entry. The zero fill does real work: it supplies the upper bytes of the
    // numeric fields and ends both names, since memcpy copies no terminator.
    std::string d(28 + 132, '\0');
    // The entry count. Numbers in the table are four-byte little-endian words, so setting the
    // lowest byte to 1 makes the whole word 1.
    d[4] = 1;
    d[28 + 4] = 1;
    d[28 + 8] = 1;
    std::memcpy(&d[28 + 36], "BOOT", 4);
    std::memcpy(&d[28 + 68], "boot.img", 8);
    return d;
}

// One simulated phone together with what the test needs to judge it. It owns its process, so
// destroying a Phone also kills a simulator that is still running.
struct Phone {
    int com = 0;
    std::string outDir;
    std::string pty;
    // Held by pointer because ChildProcess can be neither copied nor moved.
    std::unique_ptr<ChildProcess> sim;
};

// Gives each test a private directory with a package, a partition table and an empty serial-port
// map. Tests then add phones with AddPhone, run the tool against the map and look into each
// phone's output directory. Tests that loop over cases call ClearPhones first, so that no phone or
// map entry of one case is seen by the next.
class KavoFlashStationTest : public ::testing::Test {
protected:
    // Builds the input files that the tests share. The ASSERTs stop a test at once if the
    // directories cannot be made, since the phones and the tool both depend on them.
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        mapDir_ = dir_.Path() + "/map";
        ASSERT_EQ(mkdir(mapDir_.c_str(), 0700), 0);
        boot_ = Pattern(400000, 1);
        // Two 512-byte blocks of zeros mark the end of a tar archive.
        std::string archive = TarMember("boot.img", boot_) + std::string(1024, '\0');
        // The digest covers the archive with its end blocks but not the line appended below, so it
        // has to be computed before that line is added. The appended text has the layout of an
        // md5sum line: digest, two blanks, file name.
        std::string digest = CMD5::DigestHex(archive.data(), archive.size());
        package_ = dir_.Write("fw.tar.md5", archive + digest + "  fw.tar\n");
        pitPath_ = dir_.Write("phone.pit", BootPit());
    }

    // Ends the simulators while their directories still exist; dir_ is removed later, when the
    // fixture is destroyed.
    void TearDown() override { ClearPhones(); }

    // A download-sim as \Device\kvcdmdm<device> -> COM<com> of the test's map (or, with
    // publish false, only on its pty); `extra` are its fault options.
    Phone& AddPhone(int device, int com, const std::vector<std::string>& extra = {},
                    bool publish = true) {
        auto p = std::make_unique<Phone>();
        p->com = com;
        // The number keeps counting across ClearPhones, so a phone of a later case never gets an
        // earlier one's directory. With a reused directory, an old BOOT file could make Flashed
        // true or Untouched false for the wrong run.
        p->outDir = dir_.Path() + "/received-" + std::to_string(++sims_);
        EXPECT_EQ(mkdir(p->outDir.c_str(), 0700), 0);
        std::vector<std::string> argv = {
            DOWNLOAD_SIM_PATH, "--device",          std::to_string(device),
            "--com",           std::to_string(com), "--pit",
            pitPath_,          "--out-dir",         p->outDir,
            "--quiet",         "--timeout-ms",      "90000"};
        // Without these options the simulator gets no map directory, and the phone can be reached
        // just by its pty path.
        if (publish)
            argv.insert(argv.end(), {"--publish", "--map-dir", mapDir_});
        argv.insert(argv.end(), extra.begin(), extra.end());
        p->sim = std::make_unique<ChildProcess>();
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
        // cannot be used in a function that returns a Phone&.
        EXPECT_TRUE(p->sim->Start(argv, {}));
        // The simulator prints its pty path as its first line. Waiting for the line break, not
        // merely for some output, ensures that the path cut out below is complete.
        EXPECT_TRUE(p->sim->WaitForOutput("\n", 10s)) << "download-sim printed no pty";
        p->pty = p->sim->Out().substr(0, p->sim->Out().find('\n'));
        // The vector holds pointers, so the Phone itself stays where it is when the vector grows.
        // References from earlier AddPhone calls therefore stay valid until ClearPhones.
        phones_.push_back(std::move(p));
        return *phones_.back();
    }

    // The environment for a tool run: the test's own map, shortened library waits, and NO_COLOR
    // removed so that a value set in the developer's shell cannot change the output under test.
    std::map<std::string, std::optional<std::string>> Env() const {
        return {{"KAVO3HOME_SERIALCOMM", mapDir_},
                {"KAVO3HOME_TIME_SCALE", std::string(kTimeScale)},
                {"NO_COLOR", std::nullopt}};
    }

    // Takes the arguments by value and puts the program and its library in front, so callers list
    // just the options they are testing.
    std::vector<std::string> Tool(std::vector<std::string> args) const {
        args.insert(args.begin(), {KAVO_FLASH_PATH, "--library", KAVO_LIBRARY_PATH});
        return args;
    }

    // What a finished run left behind. A code of -1 means that the tool did not start or had to be
    // killed; Run has then already recorded a failure.
    struct Result {
        int code = -1;
        std::string out, err;
    };
    // Runs the tool to its end and collects everything it printed. Tests that must act while the
    // tool is running, by sending a signal or adding a phone, start a ChildProcess themselves.
    Result Run(const std::vector<std::string>& args,
               std::map<std::string, std::optional<std::string>> extraEnv = {},
               ChildProcess::Output output = ChildProcess::Output::Pipes) {
        auto env = Env();
        // Applied after Env(), so a caller's entry wins over the default of the same name; an
        // empty optional removes the variable for the child.
        for (auto& [k, v] : extraEnv)
            env[k] = v;
        ChildProcess tool;
        Result r;
        if (!tool.Start(Tool(args), env, output)) {
            ADD_FAILURE() << "kavo-flash could not be started";
            return r;
        }
        r.code = tool.Wait(kRunLimit);
        r.out = tool.Out();
        r.err = tool.Err();
        if (r.code < 0)
            ADD_FAILURE() << "kavo-flash did not end and was killed:\n" << r.out << r.err;
        return r;
    }

    // Ends every phone of the case before and empties the map: a killed download-sim leaves
    // its entry behind, and a pty of its number may by now be anybody's.
    void ClearPhones() {
        for (auto& p : phones_) {
            // SIGTERM gives the simulator a chance to end by itself. If it has not done so within
            // 30 s, Wait kills it, so the loop cannot hang on one phone.
            p->sim->Signal(SIGTERM);
            p->sim->Wait(30s);
        }
        phones_.clear();
        // The map is emptied after the simulators have ended, so none of them can still be using
        // or changing its entries.
        for (const auto& f : ListDir(mapDir_))
            std::remove((mapDir_ + "/" + f).c_str());
    }

    // Compares the whole image, so a transfer that stopped halfway does not count as flashed.
    bool Flashed(const Phone& p) const { return ReadFile(p.outDir + "/BOOT") == boot_; }
    // Stricter than "not Flashed": a phone that received part of an image is neither flashed nor
    // untouched.
    bool Untouched(const Phone& p) const { return ListDir(p.outDir).empty(); }

    // Declared before phones_, and so destroyed after it: the simulators are gone before the
    // directory they write to is removed.
    TempDir dir_;
    std::string mapDir_;
    std::string boot_, package_, pitPath_;
    std::vector<std::unique_ptr<Phone>> phones_;
    int sims_ = 0;
};

// Two phones are in the map, but USB data is faked for the second one alone. The listing must join
// the map, the /dev links and the sysfs attributes, and leave blank what it cannot find.
TEST_F(KavoFlashStationTest, DevicesListsTheMapWithTheUsbSerialNumbers) {
    Phone& a = AddPhone(0, 7);
    Phone& b = AddPhone(1, 8);
    // A fake /dev and sysfs: ttyACM0 is the second phone's tty, on a USB device with a serial
    // number; ttyUSB0 leads nowhere and has none.
    const std::string root = dir_.Path();
    // mkdir makes one level at a time, so the list names each parent before its children.
    for (const char* d :
         {"/dev", "/sys", "/sys/class", "/sys/class/tty", "/sys/class/tty/ttyACM0",
          "/sys/class/tty/ttyUSB0", "/sys/devices", "/sys/devices/1-1", "/sys/devices/1-1/1-1:1.0",
          "/sys/devices/1-2", "/sys/devices/1-2/1-2:1.0", "/sys/devices/1-2/1-2:1.0/ttyUSB0"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
    // The attributes sit on the USB device directory and not where the tty's `device` link leads.
    // For ttyACM0 they are one level above the link's target, for ttyUSB0 two levels, so both
    // depths are covered.
    dir_.Write("sys/devices/1-1/idVendor", "1f3a\n");
    dir_.Write("sys/devices/1-1/idProduct", "0c02\n");
    dir_.Write("sys/devices/1-1/serial", "PHONE0002\n");
    dir_.Write("sys/devices/1-2/idVendor", "0403\n");
    dir_.Write("sys/devices/1-2/idProduct", "6001\n");
    ASSERT_EQ(symlink((root + "/sys/devices/1-1/1-1:1.0").c_str(),
                      (root + "/sys/class/tty/ttyACM0/device").c_str()),
              0);
    ASSERT_EQ(symlink((root + "/sys/devices/1-2/1-2:1.0/ttyUSB0").c_str(),
                      (root + "/sys/class/tty/ttyUSB0/device").c_str()),
              0);
    // This link ties ttyACM0 to COM8: it resolves to the same pty that the map gives for the
    // second phone. The ttyUSB0 link below resolves to nothing, which is why that port is expected
    // as "(not in the map)".
    ASSERT_EQ(symlink(b.pty.c_str(), (root + "/dev/ttyACM0").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (root + "/dev/ttyUSB0").c_str()), 0);
    std::map<std::string, std::optional<std::string>> fake = {
        {"KAVO_FLASH_DEV_ROOT", root + "/dev"}, {"KAVO_FLASH_SYS_ROOT", root + "/sys"}};

    Result plain = Run({"devices"}, fake);
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    // The tty column is 16 wide, whatever number the ptys got.
    auto column = [](const std::string& s) { return s + std::string(16 - s.size(), ' '); };
    // Compares the complete text, so an added or missing line fails too. The padding follows the
    // pty's length: "/dev/pts/3" has 10 characters and gets 6 blanks, "/dev/pts/12" gets 5.
    EXPECT_EQ(plain.out,
              "Serial-port map " + mapDir_ + ":\n  COM7   \\Device\\kvcdmdm0    " + column(a.pty) +
                  "<- taken when no --port is given\n" + "  COM8   \\Device\\kvcdmdm1    " +
                  column(b.pty) +
                  "serial PHONE0002\n"
                  "USB serial ports:\n  " +
                  root + "/dev/ttyACM0 serial PHONE0002        1f3a:0c02  = COM8\n  " + root +
                  "/dev/ttyUSB0 serial (none)           0403:6001  (not in the map)\n"
                  "Choose one with --port COMn or --port TTY; --all flashes them all.\n");
    Result json = Run({"devices", "--json"}, fake);
    EXPECT_EQ(json.code, 0);
    // The literal's four backslashes are two in the output, which is how JSON writes the single
    // backslash of the value's name. `first` is false because COM7 comes before this phone.
    EXPECT_THAT(json.out, HasSubstr("{\"com\":\"COM8\",\"com_number\":8,\"device\":1,"
                                    "\"value_name\":\"\\\\Device\\\\kvcdmdm1\",\"tty\":\"" +
                                    b.pty + "\",\"usb_serial\":\"PHONE0002\",\"first\":false}"));
    EXPECT_THAT(json.out, HasSubstr("\"usb_ttys\":[{\"tty\":\"" + root + "/dev/ttyACM0\""));
    // Listing touched neither phone.
    EXPECT_TRUE(Untouched(a));
    EXPECT_TRUE(Untouched(b));
}

// Both phones are present in each case, so a wrong choice shows up as firmware on the wrong one.
// The case that names a tty expects COM1 although that phone is COM8 in the map: a port given by
// path is reported as COM1.
TEST_F(KavoFlashStationTest, PortChoosesAPhoneOfTheMap) {
    struct Case {
        const char* name;
        std::vector<std::string> port;
        int flashed; // index of the phone that gets the firmware; -1: none
        int exitCode;
        std::string words;
    } cases[] = {
        {"a COM name of the map", {"--port", "COM8"}, 1, 0, "Found the download port COM8."},
        {"the tty of a phone", {"--port", "TTY1"}, 1, 0, "Found the download port COM1."},
        {"no --port with two phones",
         {},
         0,
         0,
         "Note: 2 phones in the serial-port map (COM7, COM8): the library takes the first, COM7 ("},
        {"a COM name the map lacks",
         {"--port", "COM9"},
         -1,
         2,
         "COM9 is not a download port of the serial-port map."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearPhones();
        AddPhone(0, 7);
        AddPhone(1, 8);
        std::vector<std::string> args = {"--slot0", package_, "--pit", pitPath_};
        // The pty's path is known only once the phones of this case have started, so the table
        // holds the placeholder TTY1 and it is replaced here.
        for (auto a : c.port)
            args.push_back(a == "TTY1" ? phones_[1]->pty : a);
        Result r = Run(args);
        EXPECT_EQ(r.code, c.exitCode) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.words));
        for (int i = 0; i < 2; ++i) {
            // One comparison checks both directions: the chosen phone must be flashed and the
            // other must not. With -1 no index matches, so neither may be.
            EXPECT_EQ(Flashed(*phones_[size_t(i)]), i == c.flashed) << "phone " << i;
            if (i != c.flashed) {
                EXPECT_TRUE(Untouched(*phones_[size_t(i)])) << "phone " << i;
            }
        }
        // Exit 2 means the command line was refused, and that has to happen before the port search
        // begins.
        if (c.exitCode == 2) {
            EXPECT_THAT(r.out, Not(HasSubstr("Waiting up to"))) << "refused only after waiting";
        }
    }
}

// Two tool runs share one map. The first is held in its transfer so that its lock on COM7 is still
// in place when the second looks for a phone. The second half replaces that run with a lock taken
// by the test itself.
TEST_F(KavoFlashStationTest, ARunWithoutPortTakesTheFirstPhoneNotInUse) {
    // The first run stays in its transfer (a stalled acknowledgement, the library's waits at
    // full length) and so holds COM7 while the second one starts.
    AddPhone(0, 7, {"--stall", "ack@2"});
    AddPhone(1, 8);
    auto slow = Env();
    slow["KAVO3HOME_TIME_SCALE"] = "1";
    ChildProcess first, second;
    const std::vector<std::string> args = Tool({"--slot0", package_, "--pit", pitPath_});
    ASSERT_TRUE(first.Start(args, slow));
    // The second run may start only after this line has appeared. Earlier, the first might not
    // hold COM7 yet, and the second could take it.
    ASSERT_TRUE(first.WaitForOutput("==> Writing firmware", 60s)) << first.Out();
    EXPECT_THAT(first.Out(), HasSubstr("Note: 2 phones in the serial-port map (COM7, COM8): the "
                                       "library takes the first, COM7"));
    ASSERT_TRUE(second.Start(args, Env()));
    EXPECT_EQ(second.Wait(kRunLimit), 0) << second.Out() << second.Err();
    EXPECT_THAT(second.Out(),
                HasSubstr("Note: COM7 is held by another program (another "
                          "kavo-flash run, most likely); this run takes COM8 (" +
                          phones_[1]->pty + "), the next free phone of the serial-port map."));
    EXPECT_THAT(second.Out(), HasSubstr("Found the download port COM8."));
    EXPECT_TRUE(Flashed(*phones_[1]));
    // The first run would otherwise stay in its stalled transfer. Its expected status of 130 is
    // 128 plus SIGINT's number 2.
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(30s), 130);

    // A phone that another process holds (here the test, with the library's advisory lock)
    // is refused at once, chosen or not.
    ClearPhones();
    Phone& held = AddPhone(2, 9);
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // the open from waiting on the line. O_CLOEXEC matters for the lock: a child that inherited
    // the descriptor would share it.
    int fd = open(held.pty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // The same busy phone gives two exit codes: 2 when the command line names it, since that
    // choice cannot be honoured, and 3 when the tool was free to choose and found no phone left.
    struct Case {
        std::vector<std::string> port;
        int exitCode;
        std::string words;
    } cases[] = {
        {{"--port", "COM9"}, 2, "Cannot use --port COM9: another program holds that phone's port"},
        {{}, 3, "No free phone."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> a = c.port;
        a.insert(a.end(), {"--slot0", package_});
        Result r = Run(a);
        EXPECT_EQ(r.code, c.exitCode) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.words));
        EXPECT_THAT(r.out, Not(HasSubstr("Waiting up to")));
    }
    // Closing the descriptor releases the lock, so it must stay open until both cases have run.
    close(fd);
    EXPECT_TRUE(Untouched(held));
}

// Every line of a station's JSON stream is an object; all but the station's own lines carry
// the phone's port. Returns the lines of `event`.
std::vector<std::string> JsonLines(const std::string& out, const std::string& event) {
    // Checks the form of each line on the way, whichever event was asked for, so a single call
    // validates the whole stream.
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> found;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line, which makes it a "starts
        // with" test.
        EXPECT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
        const bool stationWide = line.rfind("{\"event\":\"station_", 0) == 0;
        // Fails both when a phone's line lacks the port and when a line of the station as a whole
        // carries one.
        EXPECT_EQ(line.find(",\"port\":\"COM") != std::string::npos, !stationWide) << line;
        // The second search starts just after the first hit, so it finds only a repeated field. If
        // there is no port at all, npos + 1 wraps to 0 and the search finds nothing again; that
        // case is caught by the check above.
        const size_t port = line.find("\"port\":");
        EXPECT_TRUE(stationWide || line.find("\"port\":", port + 1) == std::string::npos)
            << "two port fields: " << line;
        // The closing quote is part of the prefix, so asking for one event does not also return
        // others whose names merely begin with it.
        if (line.rfind("{\"event\":\"" + event + "\"", 0) == 0)
            found.push_back(line);
    }
    return found;
}

// The same scenario is run in each output form: two phones that succeed, one that refuses the
// transfer, and a fourth that appears while the station is running. The phones must end the same
// way each time; only the checks on the text differ.
TEST_F(KavoFlashStationTest, StationFlashesEveryPhoneAndOneFailureStopsNoOther) {
    enum class Form { Plain, Json, Terminal };
    for (Form form : {Form::Plain, Form::Json, Form::Terminal}) {
        SCOPED_TRACE(form == Form::Plain ? "plain" : form == Form::Json ? "json" : "terminal");
        ClearPhones();
        AddPhone(0, 7);
        AddPhone(1, 8, {"--refuse", "102.2"}); // refuses the transfer: exit 5 for this one
        AddPhone(2, 9);
        // The count is one more than the phones present at the start, so the station has to go on
        // looking until the late phone has been served.
        std::vector<std::string> args = {"--all",  "--count", "4",     "--slot0",
                                         package_, "--pit",   pitPath_};
        if (form == Form::Json)
            args.push_back("--json");
        ChildProcess station;
        ASSERT_TRUE(station.Start(Tool(args), Env(),
                                  form == Form::Terminal ? ChildProcess::Output::Pty
                                                         : ChildProcess::Output::Pipes));
        // A phone plugged in once the station has taken the first three.
        for (const char* com : {"COM7", "COM8", "COM9"}) {
            // Text that shows the station has taken this phone: its `phone` event in JSON,
            // otherwise its name followed by a blank.
            const std::string joined =
                form == Form::Json ? "{\"event\":\"phone\",\"port\":\"" + std::string(com) + "\""
                                   : std::string(com) + " ";
            ASSERT_TRUE(station.WaitForOutput(joined, 60s)) << station.Out();
        }
        Phone& late = AddPhone(3, 10);
        int code = station.Wait(kRunLimit);
        const std::string& out = station.Out();
        // One failed phone decides the station's exit status, even though the other three
        // succeeded.
        EXPECT_EQ(code, 5) << out << station.Err();
        EXPECT_EQ(station.Err(), "") << "a worker wrote on its standard error";
        EXPECT_TRUE(Flashed(*phones_[0]));
        EXPECT_FALSE(Flashed(*phones_[1]));
        EXPECT_TRUE(Flashed(*phones_[2]));
        EXPECT_TRUE(Flashed(late)) << out;
        // The refusing simulator must exit with 0 as well: the refusal was asked for on its
        // command line and is not an error of the exchange.
        for (auto& p : phones_)
            EXPECT_EQ(p->sim->Wait(30s), 0) << "COM" << p->com << ": " << p->sim->Err();
        if (form == Form::Json) {
            std::vector<std::string> results = JsonLines(out, "result");
            ASSERT_EQ(results.size(), 4u) << out;
            int ok = 0;
            for (const auto& line : results)
                ok += line.find("\"ok\":true") != std::string::npos;
            EXPECT_EQ(ok, 3);
            EXPECT_THAT(out, HasSubstr("{\"event\":\"result\",\"port\":\"COM8\""));
            EXPECT_THAT(out, HasSubstr("\"exit_code\":5,\"class\":\"transfer-failed\""));
            EXPECT_EQ(JsonLines(out, "progress").empty(), false);
            std::vector<std::string> end = JsonLines(out, "station_result");
            ASSERT_EQ(end.size(), 1u);
            // The byte total counts the three phones that took the image: 3 x 400000 = 1200000.
            // The refused one adds nothing.
            EXPECT_THAT(end[0], HasSubstr("\"phones\":4,\"ok\":3,\"failed\":1,\"interrupted\":0,"
                                          "\"exit_code\":5,\"bytes\":1200000,"));
            continue;
        }
        EXPECT_THAT(out, HasSubstr("Station summary: 4 phone(s), 3 OK, 1 failed; "));
        // The name is padded to seven characters: "COM7" gets three blanks and "COM10" two, so the
        // ttys line up.
        for (const auto& p : phones_)
            EXPECT_THAT(out, HasSubstr("  COM" + std::to_string(p->com) +
                                       std::string(p->com < 10 ? "   " : "  ") + p->pty));
        EXPECT_THAT(out, HasSubstr("FAILED (exit 5) 0 "));
        EXPECT_THAT(out, HasSubstr("      The phone refused a transfer request for boot.img."));
        EXPECT_THAT(out, HasSubstr("Station exit 5 (transfer-failed)."));
        // The sequence moves the cursor up four rows, returns to the first column and clears the
        // line. Four rows mean that the late phone has its place in the table too.
        if (form == Form::Terminal) {
            EXPECT_THAT(out, HasSubstr("\x1b[4A\r\x1b[K")) << "four rows redrawn in place";
            EXPECT_THAT(out, HasSubstr(" 100.0%  "));
        } else {
            EXPECT_EQ(out.find('\r'), std::string::npos);
            EXPECT_EQ(out.find("\x1b["), std::string::npos);
            EXPECT_THAT(out, HasSubstr("COM10 (" + late.pty + "): phone joined\n"));
            EXPECT_THAT(out, HasSubstr(" done        100.0%  "));
        }
    }
}

// Both cases hold one phone in a stalled transfer and send a first SIGINT, after which a new phone
// must be ignored. They differ in what ends the wait: the phone going away, or a second SIGINT.
TEST_F(KavoFlashStationTest, CtrlCFinishesTheRunningPhonesAndASecondInterruptsThem) {
    struct Case {
        const char* name;
        bool second; // a second Ctrl-C; else the phone goes away by itself
        int exitCode;
        std::vector<std::string> words;
    } cases[] = {
        {"one Ctrl-C: the running phone ends its own way",
         false,
         5,
         {"Stopping: no new phones are taken; waiting for the 1 running phone(s) to finish "
          "(Ctrl-C again interrupts them).",
          "FAILED (exit 5)", "Station exit 5"}},
        {"two: the running phone is interrupted",
         true,
         130,
         {"Stopping: interrupting the 1 running phone(s); each says what state it is left in.",
          "interrupted", "the phone holds a partial firmware", "Station exit 130"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearPhones();
        // It stops acknowledging after the first chunk: the run stays in its transfer.
        Phone& stalled = AddPhone(0, 7, {"--stall", "ack@2"});
        // The library's own waits at their full length: a stalled acknowledgement keeps the run
        // in its transfer until the test ends it, whatever the machine's speed.
        auto env = Env();
        env["KAVO3HOME_TIME_SCALE"] = "1";
        ChildProcess station;
        ASSERT_TRUE(station.Start(Tool({"--all", "--slot0", package_, "--pit", pitPath_}), env));
        // The signal must arrive during the transfer; before that there would be no running phone
        // for the station to wait for.
        ASSERT_TRUE(station.WaitForOutput(" transfer ", 60s)) << station.Out();
        station.Signal(SIGINT);
        // Waiting for the notice shows that the first SIGINT has been handled. A second one sent
        // while the first was still pending could merge with it, because ordinary signals are not
        // queued. It also means that the phone added next arrives after the station stopped taking
        // any.
        ASSERT_TRUE(station.WaitForOutput("Stopping: no new phones", 30s)) << station.Out();
        // Not taken any more.
        Phone& later = AddPhone(1, 8);
        if (c.second)
            station.Signal(SIGINT);
        else
            stalled.sim->Signal(SIGKILL); // the phone is unplugged
        EXPECT_EQ(station.Wait(kRunLimit), c.exitCode) << station.Out() << station.Err();
        for (const auto& w : c.words)
            EXPECT_THAT(station.Out(), HasSubstr(w));
        // Together with the empty output directory this shows that the late phone was neither
        // listed nor written to.
        EXPECT_THAT(station.Out(), Not(HasSubstr("COM8 ")));
        EXPECT_TRUE(Untouched(later));
        EXPECT_EQ(station.Err(), "");
    }
}

TEST_F(KavoFlashStationTest, StationRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string words;
    } cases[] = {
        {{"--all", "--port", "COM7"}, "--all and --port exclude each other."},
        {{"--count", "2"}, "--count N needs --all and N of 1 or more."},
        {{"--all", "--count", "-1"}, "--count N needs --all and N of 1 or more."},
    };
    // Copied, because the package arguments are appended to each case. The package itself is
    // valid, which leaves the option combination as the reason for the refusal.
    for (auto c : cases) {
        c.args.insert(c.args.end(), {"--slot0", package_});
        Result r = Run(c.args);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_THAT(r.err, HasSubstr(c.words));
    }
}

} // namespace
} // namespace tooltest
