// The command line of phone-sim and the first part of its help.
#include "options.h"

#include "sim_util.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unistd.h>

namespace phonesim {
namespace {

// A raw string, so the escapes listed near its end, such as \r and \xNN, are printed as typed. The
// text may hold quotes but not a closing parenthesis directly followed by one, which would end the
// literal. Defaults quoted here, such as COM port 7 and echo, are set in options.h and have to be
// changed in both places.
const char kUsage[] = R"(usage: phone-sim [options]
       phone-sim --ctl ROOT COMMAND [ARGS...]

Runs a simulated phone around the portmuxd daemon: a sandbox root with the phone's files and
properties, the USB cable as a pair of ptys, the modem behind the daemon's modem channel, the
radio interface daemon, the PC-sync peer "hubzynex", and the daemon itself (restarted when it
asks for a phone restart). The PC end of the USB cable is a pty; open it with a terminal
program and type AT commands.

options:
  --root DIR           sandbox root (made if missing); default: a fresh temporary directory,
                       removed at exit
  --keep               keep the fresh temporary root at exit
  --daemon PATH        the portmuxd program (default: $PORTMUXD_BIN, or the one in the build
                       tree beside this program)
  --no-daemon          do not start the daemon (start it yourself with PORTMUXD_ROOT=ROOT)
  --hubzynex PATH      the PC-sync peer program (default: the one beside this program)
  --no-hubzynex        do not start the PC-sync peer
  --time-scale N       PORTMUXD_TIME_SCALE for the daemon: its waits are divided by N (>= 1)
  --prop NAME=VALUE    set a system property (repeatable)
  --unset-prop NAME    leave a system property unset (repeatable)
  --switch TEXT        USB select switch text at start (default PDA: the port is the phone's)
  --usb-state TEXT     USB state text at start (default USB_STATE_CONFIGURED)
  --unplugged          start with the USB cable pulled
  --imei TEXT          the phone's IMEI, kept encrypted as the radio side does (15 digits)
  --pn TEXT            the value of the connection report's PN field (up to 32 bytes)
  --modem-data MODE    what the modem does with call data: echo (default), sink, pty (to
                       and from the pty ROOT/modem-data, for a peer such as a PPP server) or
                       command (to and from the --modem-data-command, one run a call)
  --modem-data-command CMD
                       the command of --modem-data command, run with sh -c
  --no-modem-echo      the modem does not echo command characters (as after ATE0)
  --no-auto-events     the radio does not report calls by itself on CONNECT and hang-up
  --fault NAME         radio-absent | radio-refuse | modem-absent | no-dun | no-usb-sel
                       (repeatable)
  --download-mode      a restart with the reason "download" (AT+QRX?) brings the phone back
                       in download mode: download-sim runs until its session with the PC
                       ends, then the phone restarts normally (each --download-* option
                       implies it; without, that restart only starts the daemon again)
  --download-sim PATH  the program that plays the phone in download mode (default: download-sim
                       in the build tree or beside this program)
  --download-pit FILE  the partition table the phone has in download mode
  --download-com N     the download port's COM number in the serial-port map ROOT/SERIALCOMM
                       (default 7)
  --download-wine-prefix DIR
                       also appear as COMN in that Wine prefix (dosdevices link, registry)
  --owner UID[:GID]   as root: the sandbox's owner, and the user the daemon runs as
                       (default: the phone's system user 1000, which the daemon drops to
                       itself; on a PC that may be a real account, so choose an unused one)
  --trace FILE         write every byte the PC sends and receives to FILE, one line a chunk:
                       SECONDS > BYTES (sent by the PC) or SECONDS < BYTES (received), the
                       bytes in escapes; `phone-pc --root ROOT` with `replay FILE` plays it back
  --scenario FILE      control commands (one a line, # for notes) run once the phone's parts
                       are up and before the daemon starts, e.g. modem-fail +CPIN? cme 10;
                       the simulator does not start when one answers ERR
  --quiet              journal only to the files in the sandbox, not to standard output
  --no-stdin           do not read commands from standard input
  --help               this text

Commands (from standard input, or one per line on the control socket ROOT/phonesim.ctl,
e.g. `socat - UNIX-CONNECT:ROOT/phonesim.ctl` or `phone-sim --ctl ROOT status`). Every
command answers one line starting with "OK" or "ERR". Texts take escapes \r \n \t \s \\ \xNN.
The simulator runs until `quit`, SIGINT or SIGTERM (the end of standard input does not stop it);
then it stops the daemon and the peer and removes a temporary sandbox.

Sandbox files the phone's parts write: portmuxd.log (daemon log), portmuxd.out, radio.log (every
OEM request, decoded), modem.log (commands and calls), hubzynex.log, phonesim.log,
reboot-requests, shell-commands, dev/dun (one line per modem-control request).
)";

} // namespace

// The pointer refers to static storage, so it stays valid for the whole run and the caller must
// not free it.
const char* usage_text() {
    return kUsage;
}

// Walks the arguments once with an if-chain. Options that take a value move the index past it
// through the value() helper. Repeating a plain option keeps its last value, while --prop and
// --unset-prop add to a list and --fault sets one flag per name.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    Options& opt = cl.options;
    // Returns a copy of the result with the action switched to Fail, so each check can leave with
    // "return fail(...)". Options read before the mistake are still filled in, which is why
    // callers have to look at the action first.
    auto fail = [&cl](std::string why) {
        cl.action = CommandLine::Action::Fail;
        cl.error = std::move(why);
        return cl;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument whatever it looks like, so "--root --keep" makes --keep the
        // directory name. At the end of the list it returns false and changes neither the index
        // nor the target.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        // The reference a was bound before value() could move the index, so the message names the
        // option itself.
        auto missing = [&] { return fail(a + " needs a value"); };
        std::string v;
        if (a == "--help" || a == "-h") {
            cl.action = CommandLine::Action::Help;
            return cl;
        } else if (a == "--ctl") {
            // Both ROOT and at least one command word must follow: with "--ctl ROOT" alone, i + 2
            // equals the argument count and the usage line is returned.
            if (i + 2 >= args.size())
                return fail("usage: --ctl ROOT COMMAND [ARGS...]");
            cl.action = CommandLine::Action::Control;
            cl.control_root = args[i + 1];
            // Everything after ROOT belongs to the command, even words that look like options. The
            // words are joined with single blanks, so "--ctl R modem-fail +CPIN? cme 10" sends
            // "modem-fail +CPIN? cme 10". An argument that itself contains a blank can no longer
            // be told from two words.
            for (size_t j = i + 2; j < args.size(); ++j)
                cl.control_command += (j > i + 2 ? " " : "") + args[j];
            return cl;
        } else if (a == "--root") {
            if (!value(&opt.sandbox.root))
                return missing();
        } else if (a == "--download-mode") {
            opt.download_mode = true;
        } else if (a == "--download-sim") {
            // Naming any detail of download mode also turns the mode on, so --download-mode need
            // not be given as well. The other --download- options do the same.
            opt.download_mode = true;
            if (!value(&opt.download_sim))
                return missing();
        } else if (a == "--download-pit") {
            opt.download_mode = true;
            if (!value(&opt.download_pit))
                return missing();
        } else if (a == "--download-wine-prefix") {
            opt.download_mode = true;
            if (!value(&opt.download_wine_prefix))
                return missing();
        } else if (a == "--download-com") {
            opt.download_mode = true;
            if (!value(&v))
                return missing();
            // The end pointer catches trailing text such as "7x", and the range check catches 0
            // and 256. A number too large for long comes back from strtol as LONG_MAX and fails
            // the range check too, so the cast to int below cannot lose anything.
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > 255)
                return fail("--download-com needs a number 1..255");
            opt.download_com = static_cast<int>(n);
        } else if (a == "--owner") {
            if (!value(&v))
                return missing();
            // Without a colon, find gives npos and substr takes the whole text, so "5000" means
            // user 5000 and group 5000. In "5000:" the group is empty and the check below refuses
            // it.
            size_t colon = v.find(':');
            std::string u = v.substr(0, colon);
            std::string g = colon == std::string::npos ? u : v.substr(colon + 1);
            // Accepts digits only, so signs and user names are refused. The limit of nine digits
            // keeps the largest value at 999999999, which fits an int, so neither atol nor the
            // casts can overflow.
            auto number = [](const std::string& t) {
                return !t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) {
                    // The cast is needed because isdigit is undefined for negative values, which a
                    // plain char can hold for bytes above 127.
                    return std::isdigit(static_cast<unsigned char>(c));
                });
            };
            if (!number(u) || !number(g))
                return fail("--owner needs UID or UID:GID");
            long uid = std::atol(u.c_str()), gid = std::atol(g.c_str());
            opt.sandbox.owner_uid = static_cast<int>(uid);
            opt.sandbox.owner_gid = static_cast<int>(gid);
        } else if (a == "--trace") {
            if (!value(&opt.trace))
                return missing();
        } else if (a == "--scenario") {
            if (!value(&opt.scenario))
                return missing();
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--daemon") {
            if (!value(&opt.daemon))
                return missing();
        } else if (a == "--no-daemon") {
            opt.no_daemon = true;
        } else if (a == "--hubzynex") {
            if (!value(&opt.hubzynex))
                return missing();
        } else if (a == "--no-hubzynex") {
            opt.no_hubzynex = true;
        } else if (a == "--time-scale") {
            // The text is kept as typed in the options; the number parsed from it serves just for
            // the check.
            if (!value(&opt.time_scale))
                return missing();
            char* end = nullptr;
            double s = std::strtod(opt.time_scale.c_str(), &end);
            // Written as a negated comparison so that "nan", which strtod accepts, is refused:
            // every comparison with NaN is false, and s < 1.0 would let it through. An empty text
            // parses as 0 and fails here as well.
            if (*end || !(s >= 1.0))
                return fail("--time-scale needs a number >= 1");
        } else if (a == "--prop") {
            if (!value(&v))
                return missing();
            // Splits at the first equals sign, so "a=b=c" sets a to "b=c". An empty name is a
            // mistake, but "a=" is valid and sets an empty value.
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                return fail("--prop needs NAME=VALUE");
            std::string val;
            // Escapes are decoded in the value alone; the name is taken literally.
            if (!unescape(v.substr(eq + 1), &val))
                return fail("bad escape in --prop " + v);
            opt.sandbox.props.push_back({v.substr(0, eq), val});
        } else if (a == "--unset-prop") {
            if (!value(&v))
                return missing();
            // Goes into the same list as --prop, in command-line order. The missing value means
            // "leave unset", which has to stay distinct from the empty string that "--prop NAME="
            // gives.
            opt.sandbox.props.push_back({v, std::nullopt});
        } else if (a == "--switch") {
            if (!value(&opt.sandbox.usb_sel))
                return missing();
        } else if (a == "--usb-state") {
            if (!value(&opt.sandbox.usb_state))
                return missing();
        } else if (a == "--imei") {
            if (!value(&opt.sandbox.imei))
                return missing();
        } else if (a == "--pn") {
            if (!value(&opt.sandbox.pn))
                return missing();
        } else if (a == "--unplugged") {
            opt.unplugged = true;
        } else if (a == "--modem-data") {
            if (!value(&opt.modem_data))
                return missing();
            // Checks the mode's name only. Whether "command" has its command has to wait until all
            // arguments are read, since --modem-data-command may come later.
            if (opt.modem_data != "echo" && opt.modem_data != "sink" && opt.modem_data != "pty" &&
                opt.modem_data != "command")
                return fail("--modem-data echo|sink|pty|command");
        } else if (a == "--modem-data-command") {
            if (!value(&opt.modem_data_command))
                return missing();
        } else if (a == "--no-modem-echo") {
            opt.modem_echo = false;
        } else if (a == "--no-auto-events") {
            opt.auto_events = false;
        } else if (a == "--fault") {
            if (!value(&v))
                return missing();
            // Each --fault sets one flag and clears none, so several can be combined. The radio
            // and modem faults are flags of the simulator's own options, while no-dun and
            // no-usb-sel go to the sandbox options. A new name also needs an entry in the help
            // text.
            if (v == "radio-absent")
                opt.radio_absent = true;
            else if (v == "radio-refuse")
                opt.radio_refuse = true;
            else if (v == "modem-absent")
                opt.modem_absent = true;
            else if (v == "no-dun")
                opt.sandbox.no_dun = true;
            else if (v == "no-usb-sel")
                opt.sandbox.no_usb_sel = true;
            else
                return fail("unknown fault " + v);
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else if (a == "--no-stdin") {
            opt.no_stdin = true;
        } else {
            return fail("unknown option " + a + " (see --help)");
        }
    }
    // Runs after the loop so that the two options can come in either order. An empty command text
    // counts as missing. The reverse is accepted: a command given with another mode is simply kept
    // in the options.
    if (cl.action == CommandLine::Action::Run && opt.modem_data == "command" &&
        opt.modem_data_command.empty())
        return fail("--modem-data command needs --modem-data-command CMD");
    return cl;
}

// Fills in empty fields only, so a path from the command line wins and a second call leaves found
// paths alone. It reports no failure: a path it sets may still name a program that does not exist.
void resolve_programs(Options& opt) {
    if (opt.daemon.empty()) {
        const char* env = std::getenv("PORTMUXD_BIN");
        // A variable that is set but empty counts as unset. A path from the environment is used as
        // it is, without testing that it can be run.
        if (env && *env) {
            opt.daemon = env;
        } else {
            // In the build tree the daemon is two folders up; once installed it is in sbin.
            opt.daemon = self_dir() + "/../../portmuxd/router/portmuxd";
            // The installed daemon is chosen only if the build tree has no executable one and sbin
            // does. When neither can be run, the build-tree path stays, so the field is never left
            // empty.
            if (::access(opt.daemon.c_str(), X_OK) != 0 &&
                ::access((self_dir() + "/../sbin/portmuxd").c_str(), X_OK) == 0)
                opt.daemon = self_dir() + "/../sbin/portmuxd";
        }
    }
    // There is a single place to look, so the path is set without checking that the program is
    // there.
    if (opt.hubzynex.empty())
        opt.hubzynex = self_dir() + "/hubzynex";
    // Tries the build tree first and then the folder of this program. If neither has an executable
    // download-sim the field stays empty, unlike the daemon and peer paths, so code that starts it
    // must expect that.
    if (opt.download_sim.empty())
        for (const char* p : {"/../download/download-sim", "/download-sim"})
            if (::access((self_dir() + p).c_str(), X_OK) == 0) {
                opt.download_sim = self_dir() + p;
                // Stops at the first match; without it, a copy beside this program would replace
                // the one from the build tree.
                break;
            }
}

} // namespace phonesim
