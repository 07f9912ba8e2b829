// kavo-flash: writes firmware packages to a phone in download mode through the download
// library, and shows partition tables and packages without a device. Portable code only.
#include "devices.h"
#include "flash_run.h"
#include "package_reader.h"
#include "pit_file.h"
#include "preflight.h"
#include "station.h"
#include "system.h"
#include "text.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#ifndef KAVO_FLASH_VERSION
// Fallback for builds that do not set the macro on the command line. The value goes into the
// --version text and into the RunInfo that the renderer gets at the start of a run.
#define KAVO_FLASH_VERSION "0.0.0"
#endif

using namespace kavoflash;

namespace {

// Counted in units of the wide string, not in bytes of the UTF-8 path. Precheck refuses sizes
// equal to the limit as well, which leaves one unit for the terminating null.
constexpr size_t kPathUnits = KAVO3HOME_PATH_UNITS;

// A raw string, so its line breaks and column spacing reach the help output as typed. Scripts rely
// on the exit codes listed here; change this text together with the kExit constants it describes.
const char* kFooter = R"(Examples:
  kavo-flash --slot0 firmware.tar.md5
      write one MD5-checked package; its files go to the partitions of the same name
  kavo-flash --slot0 system.tar --slot1 modem.bin --pit phone.pit --repartition
      write a new partition table first, then a tar package and a raw image
  kavo-flash --port /dev/ttyACM0 --slot0 firmware.tar.md5
      Linux, one phone: use this tty without any serial-port map set-up
  kavo-flash devices
      the phones of the serial-port map (and, on Linux, the USB serial ttys)
  kavo-flash --port COM8 --slot0 firmware.tar.md5
      several phones: flash this one of the map
  kavo-flash --all --slot0 firmware.tar.md5
      Linux, a station: flash every phone that appears, each in a worker of its own
  kavo-flash --json --slot0 firmware.tar.md5 > run.jsonl
      one JSON event a line, for scripts and factory stations
  kavo-flash -q --slot0 firmware.tar.md5
      only the verdict line (or the error on standard error)
  kavo-flash pit phone.pit          show a partition-table file
  kavo-flash list firmware.tar.md5  list a package and check its MD5, no phone needed

Package slots: 0 and 2 are written by partition (a file goes to the partition whose table
entry names it), 1 is written as it is (for example a modem image). --slot3 is refused: the
library checks a slot 3 package but cannot write it. A package name ends in tar, bin or md5
(any case). Packages are checked before the port search, so a bad one fails at once.

Output: on a terminal one progress bar that fits the window; in a log or pipe a progress line
every two seconds. When the phone is silent for a few seconds the tool says what it waits for
and for how long at most. -q prints only the verdict (or the error), -v adds every message of
the library with its time, --json one event a line.

Exit codes:
  0    success
  1    tool error: the library could not be loaded or did not start the download
  2    bad command line
  3    no device found: no download port appeared, it could not be opened, or the
       phone did not answer the greeting
  4    package check failed: a package or the partition-table file is unreadable,
       of unknown kind, or fails its MD5 check (nothing was sent to the phone)
  5    transfer failed: the phone refused a request or stopped answering during the
       session (the phone may hold a partial firmware: flash again)
  130  interrupted (Ctrl-C); the tool says what state the phone was left in

Environment:
  NO_COLOR              no colours even on a terminal
  KAVO3HOME_SERIALCOMM  Linux: the serial-port map directory the library searches
  KAVO3HOME_TIME_SCALE  divides the library's waits (port search, open retries); for tests
  KAVO_FLASH_DEV_ROOT, KAVO_FLASH_SYS_ROOT
                        Linux: read another /dev and /sys for the USB ttys; for tests
)";

// Replaces whatever `out` held. An empty file counts as a successful read and leaves `out` empty,
// so a caller that needs content has to test for that itself, as Precheck does.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in;
    OpenForReading(in, path);
    if (!in)
        return false;
    // Stream buffer iterators hand over each byte unformatted; the formatted istream_iterator
    // would skip bytes that look like white space and so damage a binary table.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Tests only that the file opens; no content is read, and the stream closes itself on return. The
// cast is needed because a stream's conversion to bool is explicit.
bool Readable(const std::string& path) {
    std::ifstream in;
    OpenForReading(in, path);
    return static_cast<bool>(in);
}

// Works on the file alone, without library or phone. A file that cannot be read and one that does
// not parse both end in exit code 4, with the reason on standard error, so standard output stays
// free for the table or its JSON.
int RunPit(const std::string& path, bool json) {
    std::vector<uint8_t> data;
    PitTable table;
    std::string error;
    if (!ReadFile(path, data)) {
        std::cerr << "error: cannot read " << path << "\n";
        return kExitPackageCheck;
    }
    if (!ParsePit(data, table, error)) {
        std::cerr << "error: " << path << ": " << error << "\n";
        return kExitPackageCheck;
    }
    if (json)
        std::cout << PitTableJson(table) << "\n";
    else
        std::cout << FormatPitTable(table);
    return kExitOk;
}

// A bad package does not stop the loop: with three paths of which the second is unreadable, the
// first and third are still printed and the result is 4. Once set, the failure code is not reset
// by later good packages. An absent md5Matches is no failure; one that is present and false is.
int RunList(const std::vector<std::string>& paths, bool json) {
    int code = kExitOk;
    for (const auto& path : paths) {
        // Fresh for each path, so the members and warnings of one package cannot leak into the
        // verdict on the next.
        PackageListing listing;
        std::string error;
        if (!ListPackage(path, listing, error)) {
            std::cerr << "error: " << Printable(error) << "\n";
            code = kExitPackageCheck;
            continue;
        }
        if (json)
            std::cout << PackageListingJson(listing) << "\n";
        else
            std::cout << FormatPackageListing(listing);
        // Every warning names something the library refuses the package for.
        if ((listing.md5Matches && !*listing.md5Matches) || !listing.warnings.empty() ||
            !listing.nameWarnings.empty())
            code = kExitPackageCheck;
    }
    return code;
}

// What the command line said, before any check. The flashing part sits in `request`, which is
// handed on as a whole to RunFlash or RunStation; the other fields steer this program. An empty
// `library` means that the default places are searched.
struct FlashArgs {
    FlashRequest request;
    std::string library;
    std::string port;
    bool json = false;
    bool noColor = false;
    bool verbose = false;
    bool quiet = false;
    bool all = false;
    // 0 is treated like leaving --count out. Other values need --all, and negative ones are
    // refused in RunFlashCommand.
    int count = 0;
};

// Compares names without regard to ASCII case and independent of the locale: "BOOT.img" equals
// "boot.IMG", since 'B' becomes 'B' - 'A' + 'a' = 'b'. Bytes outside A to Z, including those of
// multi-byte UTF-8 characters, must match exactly.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    // The size test above is what makes b[i] valid for every index of a.
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// With --repartition the file's table is the one the phone will map by: a package file of the
// mapped slots (0 and 2) that it does not name would fail the run after the new table was
// written. Packages the listing cannot read are left to the library, which says why.
int CheckNamesAgainstTable(const FlashArgs& a, const std::vector<uint8_t>& data,
                           Renderer& renderer) {
    PitTable table;
    std::string error;
    if (!ParsePit(data, table, error)) {
        renderer.ToolError(kExitPackageCheck, "The partition-table file is no partition table.",
                           Printable(error) + ": " + a.request.pitPath);
        return kExitPackageCheck;
    }
    // Slot 1 is left out because its package is written as it is, so its file name is not looked
    // up in the table.
    for (size_t slot : {size_t{0}, size_t{2}}) {
        const std::string& p = a.request.packages[slot];
        PackageListing listing;
        if (p.empty() || !ListPackage(p, listing, error))
            continue;
        // The first file without a partition ends the check. With a table that names only
        // BOOT.IMG, a package of boot.img and extra.bin passes the first member and is refused for
        // the second. A table without rows refuses the first member it meets.
        for (const auto& member : listing.members) {
            bool named = false;
            for (const auto& row : table.rows)
                named = named || SameName(row.fileName, member.name);
            if (!named) {
                renderer.ToolError(kExitPackageCheck,
                                   "Not in partition table: " + Printable(member.name) +
                                       " (package of slot " + std::to_string(slot) + ").",
                                   "The --pit file names no partition for this file; rename it "
                                   "to the file name its partition has there (kavo-flash pit "
                                   "shows them) or leave it out. Nothing was written to the "
                                   "phone.");
                return kExitPackageCheck;
            }
        }
    }
    return kExitOk;
}

// Problems the tool can see before the library runs; the library's own checks still apply.
int Precheck(const FlashArgs& a, Renderer& renderer) {
    // Becomes true once a slot holds a path. The checks run in slot order and the first problem
    // ends the function, so the user sees one error at a time and the cheap tests on names come
    // before those that open files.
    bool any = false;
    for (size_t i = 0; i < 4; ++i) {
        const std::string& p = a.request.packages[i];
        if (p.empty())
            continue;
        // Slot 3 counts too, so a command line with nothing but --slot3 gets past the "No package
        // given" test and is answered by RefuseSlot3.
        any = true;
        // Measured after conversion because RunFlash hands the library the wide form. A path of
        // 200 letters "é" is 400 bytes in UTF-8 but 200 units, and must not be refused for its
        // byte count.
        if (Utf8ToWide(p).size() >= kPathUnits) {
            renderer.ToolError(kExitUsage,
                               "The path of slot " + std::to_string(i) +
                                   " is too long for the library.",
                               "Paths must be shorter than 260 characters: " + p);
            return kExitUsage;
        }
        // Judged by the name alone and before the file is opened, so a path with an unknown ending
        // gets this message even if no such file exists.
        if (PackageKindFromPath(p) == PackageKind::Unknown) {
            renderer.ToolError(kExitPackageCheck,
                               "The package of slot " + std::to_string(i) +
                                   " has a name that ends in none of tar, bin and md5.",
                               "The library tells a package's kind by those letters: " + p);
            return kExitPackageCheck;
        }
        if (!Readable(p)) {
            renderer.ToolError(kExitPackageCheck,
                               "The package of slot " + std::to_string(i) + " cannot be read.",
                               "Check the path and its permissions: " + p);
            return kExitPackageCheck;
        }
    }
    if (!any) {
        renderer.ToolError(kExitUsage, "No package given.",
                           "Name at least one package with --slot0, --slot1 or --slot2.");
        return kExitUsage;
    }
    if (int code = RefuseSlot3(a.request.packages, renderer); code != kExitOk)
        return code;
    // RunFlash skips setPitPath when the path is empty, so without this test the library would be
    // told to repartition without being given a table. The reverse, --pit without --repartition,
    // is allowed.
    if (a.request.repartition && a.request.pitPath.empty()) {
        renderer.ToolError(kExitUsage, "--repartition needs --pit FILE.",
                           "The partition table to write comes from that file.");
        return kExitUsage;
    }
    if (!a.request.pitPath.empty()) {
        if (Utf8ToWide(a.request.pitPath).size() >= kPathUnits) {
            renderer.ToolError(kExitUsage, "The --pit path is too long for the library.",
                               "Paths must be shorter than 260 characters.");
            return kExitUsage;
        }
        // Read once here and passed on to CheckNamesAgainstTable, so the size test and the name
        // test look at the same bytes.
        std::vector<uint8_t> data;
        if (!ReadFile(a.request.pitPath, data)) {
            renderer.ToolError(kExitPackageCheck, "The partition-table file cannot be read.",
                               "Check the path and its permissions: " + a.request.pitPath);
            return kExitPackageCheck;
        }
        // A file of exactly kMaxTableSize bytes still passes. This looks at the size only; the
        // content is parsed in the step below, and just for --repartition.
        if (data.empty() || data.size() > kavo::pit::kMaxTableSize) {
            renderer.ToolError(kExitPackageCheck,
                               "The partition-table file is " +
                                   std::string(data.empty() ? "empty" : "larger than 1 MiB") +
                                   ": it is no partition table.",
                               "Give the phone's partition-table file (kavo-flash pit FILE shows "
                               "one): " +
                                   a.request.pitPath);
            return kExitPackageCheck;
        }
        // Without --repartition the names are not compared, because the table in this file is then
        // not the one about to be written.
        if (a.request.repartition)
            if (int code = CheckNamesAgainstTable(a, data, renderer); code != kExitOk)
                return code;
    }
    // Runs last, so it is handed packages whose names and paths have already passed the tests
    // above. Its code is the result of the whole precheck.
    return CheckPackagesBeforeSearch(a.request.packages, renderer);
}

// Fallback for ReportInterrupt when no run is active, or when the run's lock stays taken for all
// its tries, about 100 waits of 5 ms or half a second. It is global because the interrupt handler
// captures nothing, and it must be set before that handler is installed.
std::unique_ptr<Renderer> g_interruptRenderer;
// The --port map of this run, for the interrupt thread to remove before the process ends.
// The map --port published, for Ctrl-C to take down. The lock keeps the interrupt thread's
// removal and the end of the run apart: without it the run could destroy the map while the
// interrupt thread was still removing it.
std::mutex g_portMapLock;
// Points at a local variable of RunFlashCommand, so it has to be null again before that variable
// goes away. Read and write it only while holding g_portMapLock.
PortMap* g_portMap = nullptr;

// The order matters: the checks that need no device come first, then the interrupt handler, the
// port map, the library and the run itself. Each step that fails returns its own exit code after
// the renderer was told, and the steps after it do not start.
int RunFlashCommand(FlashArgs& a) {
    const bool tty = IsTerminal(StdStream::Out);
    HumanStyle style;
    style.terminal = tty;
    // --no-color wins outright; WantColor is asked only without it, and gets null when NO_COLOR is
    // not set.
    style.color = !a.noColor && WantColor(tty, std::getenv("NO_COLOR"));
    style.verbosity = a.quiet     ? Verbosity::Quiet
                      : a.verbose ? Verbosity::Verbose
                                  : Verbosity::Normal;
    // A function rather than a number, so that the renderer can ask again after the window was
    // resized.
    style.columns = [] { return TerminalColumns(StdStream::Out); };
    // Taken from the steady clock, so a change of the system time does not disturb elapsed times.
    // Both kinds of renderer get this same starting point.
    style.startMs = NowMs();
    const int64_t startMs = style.startMs;
    // Called twice, for the normal output and for the interrupt thread, so both report in the same
    // format and count from the same start. --quiet travels in `style` and thus affects the text
    // renderer; the JSON one receives just the verbose flag.
    const auto makeRenderer = [&] {
        return a.json ? MakeJsonRenderer(std::cout, startMs, {}, a.verbose)
                      : MakeHumanRenderer(std::cout, std::cerr, style);
    };
    std::unique_ptr<Renderer> renderer = makeRenderer();

    if (int code = Precheck(a, *renderer); code != kExitOk)
        return code;
    // Also entered for --count without --all, so that it is refused instead of silently ignored:
    // --count 3 alone ends in a usage error, as does --all --count -1, while --all alone goes on
    // to RunStation with a count of 0.
    if (a.all || a.count != 0) {
        if (!a.port.empty() || !a.all || a.count < 0) {
            renderer->ToolError(kExitUsage,
                                !a.port.empty() ? "--all and --port exclude each other."
                                                : "--count N needs --all and N of 1 or more.",
                                "--all flashes every phone that appears, --port one of them.");
            return kExitUsage;
        }
        // Station mode leaves here, before the interrupt handler is installed and before a library
        // is loaded by this function.
        return RunStation({a.request, a.library, a.json, style, a.count}, *renderer);
    }

    // Before the library starts any thread (the handler blocks the signals process-wide).
    g_interruptRenderer = makeRenderer();
    // The report comes first and the map is removed after it. ReportInterrupt has released the
    // run's lock by the time g_portMapLock is taken, so the handler does not hold the two
    // together.
    InstallInterruptHandler([] {
        ReportInterrupt(*g_interruptRenderer);
        std::lock_guard<std::mutex> lock(g_portMapLock);
        if (g_portMap != nullptr)
            g_portMap->Remove();
        // Cleared under the same lock, so that nothing later tries to remove the map through this
        // pointer.
        g_portMap = nullptr;
    });

    PortMap portMap;
    // If the selection fails, the function returns before g_portMap is set, and the interrupt
    // thread has no pointer to this map.
    if (int code = SelectPort(a.port, a.json, portMap, *renderer, std::cout, a.request.portHint);
        code != kExitOk)
        return code;
    a.request.portGiven = a.port;
    {
        std::lock_guard<std::mutex> lock(g_portMapLock);
        g_portMap = &portMap;
    }
    // Clears the pointer on every return below, be it a failed library load or the end of the run.
    // It must stay declared after portMap: locals are destroyed in reverse order, so the pointer
    // is null before the map goes. If the interrupt thread is just removing the map, the
    // destructor waits for the lock.
    struct Unpublish {
        ~Unpublish() {
            std::lock_guard<std::mutex> lock(g_portMapLock);
            g_portMap = nullptr;
        }
    } unpublish;

    // A file named with --library is the sole candidate; if it does not load, the default places
    // are not tried.
    std::vector<std::string> candidates =
        a.library.empty() ? HostLibrary::DefaultCandidates() : std::vector<std::string>{a.library};
    std::unique_ptr<HostLibrary> library;
    std::string errors;
    // The first candidate that loads wins, and the messages gathered from earlier ones are then
    // dropped. They are shown only if none loads, joined as "first; second".
    for (const auto& c : candidates) {
        std::string error;
        library = HostLibrary::Load(c, error);
        if (library)
            break;
        errors += (errors.empty() ? "" : "; ") + error;
    }
    if (!library) {
        renderer->ToolError(kExitToolError, "Cannot load the download library.",
                            errors + ". Name it with --library.");
        return kExitToolError;
    }

    RunInfo info;
    info.toolVersion = KAVO_FLASH_VERSION;
    // Taken from the loaded library, because a.library is empty when one of the default candidates
    // was used.
    info.libraryPath = library->Path();
    // All four slots are copied, empty ones included, so the index in the list remains the slot
    // number.
    info.packages.assign(a.request.packages.begin(), a.request.packages.end());
    info.pitPath = a.request.pitPath;
    info.repartition = a.request.repartition;
    info.transferParamA = a.request.transferParamA;
    info.transferParamB = a.request.transferParamB;
    // Has to come before RunFlash, which sends the same renderer the port wait, the events and the
    // final verdict.
    renderer->Begin(info);
    // The result is computed before the locals are destroyed, so the port map stays in place until
    // the run has ended.
    return RunFlash(a.request, *library, *renderer);
}

} // namespace

// Parses the command line into `a` and a few locals, then takes one of four ways: pit, devices,
// list or, without a subcommand, flashing. The value returned by the chosen function is the exit
// code of the process.
int main(int argc, char** argv) {
    CLI::App app{"kavo-flash: writes firmware packages to a phone in download mode through the "
                 "Kavo3Home download library.",
                 "kavo-flash"};
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("kavo-flash ") + KAVO_FLASH_VERSION);
    // None is allowed because flashing has no subcommand of its own; more than one is an error of
    // the parser.
    app.require_subcommand(0, 1);

    // The options below are bound to its fields by reference and filled in by app.parse, so it has
    // to outlive that call. Options that are not given keep the defaults of the structs.
    FlashArgs a;
    app.add_option("--slot0", a.request.packages[0], "package of slot 0 (written by partition)")
        ->type_name("FILE");
    app.add_option("--slot1", a.request.packages[1], "package of slot 1 (written as it is)")
        ->type_name("FILE");
    app.add_option("--slot2", a.request.packages[2], "package of slot 2 (written by partition)")
        ->type_name("FILE");
    // Registered although it is refused, so that the user gets the reason from RefuseSlot3 and not
    // the parser's message about an unknown option.
    app.add_option("--slot3", a.request.packages[3],
                   "package of slot 3: refused, the library checks it but cannot write it")
        ->type_name("FILE");
    app.add_option("--pit", a.request.pitPath, "partition-table file (needed by --repartition)")
        ->type_name("FILE");
    app.add_flag("-r,--repartition", a.request.repartition,
                 "write the --pit table to the phone before the firmware");
    app.add_option("--transfer-param-a", a.request.transferParamA,
                   "first value of every end-of-group request (default 0)")
        ->type_name("N");
    app.add_option("--transfer-param-b", a.request.transferParamB,
                   "second value of every end-of-group request (default 0)")
        ->type_name("N");
    app.add_option("--library", a.library, "the download library file to load")->type_name("FILE");
    // Both branches fill the same field and differ in the help text alone; whether a given port is
    // acceptable is decided later by SelectPort.
    if (PortOptionSupported())
        app.add_option("--port", a.port,
                       "the phone: a COM name of the serial-port map (COM8) or its tty "
                       "(/dev/ttyACM0), published alone in a private serial-port map for this "
                       "run")
            ->type_name("PORT");
    else
        app.add_option("--port", a.port,
                       "COM name of the phone; the library always takes the first of the "
                       "system's serial-port map, so only that one is accepted")
            ->type_name("COMn");
    app.add_flag("--all", a.all,
                 "station (Linux): flash every phone that appears in the serial-port map, each "
                 "in a worker process of its own, until Ctrl-C or --count");
    app.add_option("--count", a.count, "with --all: end once N phones are done")->type_name("N");
    app.add_flag("--json", a.json, "one JSON event a line instead of text");
    app.add_flag("--no-color", a.noColor, "no colours (as NO_COLOR does)");
    app.add_flag("-v,--verbose", a.verbose, "also every message of the library, with its time");
    app.add_flag("-q,--quiet", a.quiet, "only the verdict line, or the error");

    std::string pitFile;
    CLI::App* pit = app.add_subcommand("pit", "print a partition-table file as a table");
    pit->add_option("FILE", pitFile, "partition-table file")->required();
    // Separate from the global --json, and the two are combined when the command runs, so the flag
    // works before as well as after the subcommand name. The list and devices commands do the
    // same.
    bool pitJson = false;
    pit->add_flag("--json", pitJson, "the table as JSON");

    std::vector<std::string> listFiles;
    CLI::App* list = app.add_subcommand(
        "list", "list the files in packages (members, sizes, MD5 check); no phone needed");
    list->add_option("PACKAGE", listFiles, "package files")->required();
    bool listJson = false;
    list->add_flag("--json", listJson, "one JSON object a package");

    CLI::App* devices = app.add_subcommand(
        "devices", "list the phones in download mode the library would find, and the USB ttys");
    bool devicesJson = false;
    devices->add_flag("--json", devicesJson, "the list as one JSON object");

    std::vector<std::string> args = Utf8Arguments(argc, argv);
    // Holds bare pointers into the strings of `args`, which must therefore stay unchanged until
    // the parse is over. The loop has to go by reference: pointers taken from a copy would dangle
    // after each step.
    std::vector<const char*> argp;
    for (const auto& arg : args)
        argp.push_back(arg.c_str());
    // CLI11 reports requests for help and version as exceptions too, and they derive from
    // ParseError. They have to be caught before it, or a plain --help would end with the usage
    // error code.
    try {
        app.parse(static_cast<int>(argp.size()), argp.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its return value is CLI11's own error number, which
        // would not fit the documented exit codes, so kExitUsage is returned instead.
        app.exit(e);
        return kExitUsage;
    }

    // Checked before the subcommands are looked at, so the combination is refused for pit, list
    // and devices as well.
    if (a.quiet && a.verbose) {
        std::cerr << "-q/--quiet and -v/--verbose exclude each other.\n"
                     "Run with --help for more information.\n";
        return kExitUsage;
    }
    if (pit->parsed())
        return RunPit(pitFile, pitJson || a.json);
    if (devices->parsed()) {
        const DeviceList found = ListDevices();
        std::cout << (devicesJson || a.json ? DeviceListJson(found) + "\n"
                                            : FormatDeviceList(found, PortOptionSupported()));
        // Finding no phone is a valid answer here, not an error, so the code is 0 even for an
        // empty list.
        return kExitOk;
    }
    if (list->parsed())
        return RunList(listFiles, listJson || a.json);
    // Reached also when the program is started without arguments; Precheck then finds all slots
    // empty and ends with "No package given" and exit code 2.
    return RunFlashCommand(a);
}
