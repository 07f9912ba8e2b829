// phone-sim: the phone around portmuxd, so that the daemon runs for real on a Linux PC and PC
// software can be written against it. See `phone-sim --help`.
#include "children.h"
#include "event_loop.h"
#include "modem.h"
#include "radio.h"
#include "sandbox.h"
#include "sim_util.h"
#include "usb_cable.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace phonesim {
namespace {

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
  --modem-data MODE    what the modem does with call data: echo (default) or sink
  --no-modem-echo      the modem does not echo command characters (as after ATE0)
  --no-auto-events     the radio does not report calls by itself on CONNECT and hang-up
  --fault NAME         radio-absent | radio-refuse | modem-absent | no-dun | no-usb-sel
                       (repeatable)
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

struct Options {
    SandboxOptions sandbox;
    bool keep = false;
    std::string daemon;
    bool no_daemon = false;
    std::string hubzynex;
    bool no_hubzynex = false;
    std::string time_scale = "1";
    bool unplugged = false;
    std::string modem_data = "echo";
    bool modem_echo = true;
    bool auto_events = true;
    bool radio_absent = false, radio_refuse = false, modem_absent = false;
    bool quiet = false;
    bool no_stdin = false;
};

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    char c = static_cast<char>(sig);
    ssize_t ignored = ::write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int signal_number(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"TERM", SIGTERM}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"USR1", SIGUSR1},
        {"USR2", SIGUSR2}, {"HUP", SIGHUP}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}};
    std::string n = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    auto it = names.find(n);
    return it == names.end() ? 0 : it->second;
}

bool parse_u64(const std::string& s, uint64_t* v) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(s.c_str(), &end, 10);
    if (errno || *end || s[0] == '-')
        return false;
    *v = x;
    return true;
}

bool parse_int(const std::string& s, int32_t* v) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long x = std::strtol(s.c_str(), &end, 0);
    if (errno || *end || x < INT32_MIN || x > INT32_MAX)
        return false;
    *v = static_cast<int32_t>(x);
    return true;
}

class Simulator;

struct Command {
    const char* name;
    size_t min_args, max_args;
    const char* usage;
    const char* help;
    std::string (Simulator::*run)(const std::vector<std::string>& args);
};

class Simulator {
public:
    explicit Simulator(Options opt)
        : opt_(std::move(opt)), cable_(sandbox_, usb_journal_), radio_(sandbox_, radio_journal_),
          modem_(sandbox_, modem_journal_, radio_), daemon_("portmuxd", sim_journal_),
          hubzynex_("hubzynex", sim_journal_) {}

    int run();
    static const std::vector<Command>& commands();
    std::string execute(const std::string& line);

private:
    struct ControlClient {
        int fd;
        std::string in;
        long long wait_deadline = -1; // a deferred daemon-wait
    };

    bool setup(std::string* err);
    void shutdown();
    void periodic();
    void check_reboot_requests();
    bool start_daemon(std::string* err);
    bool start_hubzynex(std::string* err);
    void wait_until_hubzynex_listens();
    void print_banner();
    void on_control_accept();
    void on_control_client(size_t i);
    void on_stdin();
    void reply(int fd, const std::string& text);

    // Commands.
    std::string c_help(const std::vector<std::string>&);
    std::string c_status(const std::vector<std::string>&);
    std::string c_usb_unplug(const std::vector<std::string>&);
    std::string c_usb_plug(const std::vector<std::string>&);
    std::string c_switch(const std::vector<std::string>&);
    std::string c_usb_state(const std::vector<std::string>&);
    std::string c_poke_usb_status(const std::vector<std::string>&);
    std::string c_event(const std::vector<std::string>&);
    std::string c_radio_refuse(const std::vector<std::string>&);
    std::string c_radio_drop(const std::vector<std::string>&);
    std::string c_modem_eod(const std::vector<std::string>&);
    std::string c_modem_hangup(const std::vector<std::string>&);
    std::string c_modem_send(const std::vector<std::string>&);
    std::string c_modem_send_pattern(const std::vector<std::string>&);
    std::string c_modem_data(const std::vector<std::string>&);
    std::string c_modem_echo(const std::vector<std::string>&);
    std::string c_modem_stats(const std::vector<std::string>&);
    std::string c_modem_reset_stats(const std::vector<std::string>&);
    std::string c_auto_events(const std::vector<std::string>&);
    std::string c_prop(const std::vector<std::string>&);
    std::string c_prop_unset(const std::vector<std::string>&);
    std::string c_daemon_start(const std::vector<std::string>&);
    std::string c_daemon_stop(const std::vector<std::string>&);
    std::string c_daemon_signal(const std::vector<std::string>&);
    std::string c_hubzynex_start(const std::vector<std::string>&);
    std::string c_hubzynex_stop(const std::vector<std::string>&);
    std::string c_quit(const std::vector<std::string>&);

    Options opt_;
    Sandbox sandbox_;
    Journal sim_journal_, usb_journal_, radio_journal_, modem_journal_;
    UsbCable cable_;
    Radio radio_;
    Modem modem_;
    Child daemon_, hubzynex_;
    int control_fd_ = -1;
    std::vector<ControlClient> control_clients_;
    bool stdin_open_ = false;
    std::string stdin_buf_;
    bool quit_ = false;
    size_t reboot_offset_ = 0;
    bool restart_pending_ = false;
    long long restart_deadline_ = 0;
    unsigned restarts_ = 0;
    std::string last_restart_reason_;
};

const std::vector<Command>& Simulator::commands() {
    static const std::vector<Command> table = {
        {"help", 0, 0, "help", "list the commands", &Simulator::c_help},
        {"status", 0, 0, "status", "one line: daemon, cable, switch, radio, modem, peer",
         &Simulator::c_status},
        {"usb-unplug", 0, 0, "usb-unplug",
         "pull the cable: both ports hang up, the PC port goes away", &Simulator::c_usb_unplug},
        {"usb-plug", 0, 0, "usb-plug", "plug the cable in: new ports (the answer names the PC one)",
         &Simulator::c_usb_plug},
        {"switch", 1, 1, "switch PDA|MODEM|TEXT",
         "set the USB select switch (PDA: the port belongs to the phone)", &Simulator::c_switch},
        {"usb-state", 1, 1, "usb-state TEXT",
         "set the USB state file (USB_STATE_CONFIGURED when configured)", &Simulator::c_usb_state},
        {"poke-usb-status", 0, 0, "poke-usb-status",
         "connect to /data/.usb_stream once: the daemon reports the USB status",
         &Simulator::c_poke_usb_status},
        {"event", 1, 9,
         "event dun 0|1 | event line 3|4|6 STATUS | event suspend | event resume | "
         "event raw ID [INT...]",
         "send an unsolicited radio event (11004, 11011, 11012)", &Simulator::c_event},
        {"radio-refuse", 1, 1, "radio-refuse on|off", "refuse (or accept) new radio clients",
         &Simulator::c_radio_refuse},
        {"radio-drop", 0, 0, "radio-drop", "close every radio client connection",
         &Simulator::c_radio_drop},
        {"modem-eod", 0, 0, "modem-eod",
         "send a zero-length datagram: end of data on the modem channel", &Simulator::c_modem_eod},
        {"modem-hangup", 0, 0, "modem-hangup", "the network ends the call (NO CARRIER)",
         &Simulator::c_modem_hangup},
        {"modem-send", 1, 1, "modem-send TEXT", "send bytes from the modem to the daemon",
         &Simulator::c_modem_send},
        {"modem-send-pattern", 1, 2, "modem-send-pattern COUNT [DATAGRAM]",
         "send COUNT bytes of the test pattern, in datagrams of DATAGRAM bytes (1500)",
         &Simulator::c_modem_send_pattern},
        {"modem-data", 1, 1, "modem-data echo|sink", "what the modem does with call data",
         &Simulator::c_modem_data},
        {"modem-echo", 1, 1, "modem-echo on|off", "command echo (as ATE1/ATE0)",
         &Simulator::c_modem_echo},
        {"modem-stats", 0, 0, "modem-stats",
         "modem state, call bytes received and their FNV-1a hash, bytes sent",
         &Simulator::c_modem_stats},
        {"modem-reset-stats", 0, 0, "modem-reset-stats", "zero the modem's counters",
         &Simulator::c_modem_reset_stats},
        {"auto-events", 1, 1, "auto-events on|off",
         "the radio reports calls by itself (11004 on CONNECT and hang-up)",
         &Simulator::c_auto_events},
        {"prop", 1, 2, "prop NAME [VALUE]", "show or set a system property", &Simulator::c_prop},
        {"prop-unset", 1, 1, "prop-unset NAME", "unset a system property",
         &Simulator::c_prop_unset},
        {"daemon-start", 0, 0, "daemon-start", "start the daemon (when it is not running)",
         &Simulator::c_daemon_start},
        {"daemon-stop", 0, 0, "daemon-stop", "SIGTERM to the daemon, SIGKILL after 2 s",
         &Simulator::c_daemon_stop},
        {"daemon-signal", 1, 1, "daemon-signal SIGNAL",
         "send TERM, INT, QUIT, USR1, USR2, HUP or KILL to the daemon",
         &Simulator::c_daemon_signal},
        {"daemon-wait", 1, 1, "daemon-wait MS",
         "answer when the daemon has ended (or after MS milliseconds)", nullptr},
        {"hubzynex-start", 0, 0, "hubzynex-start", "start the PC-sync peer",
         &Simulator::c_hubzynex_start},
        {"hubzynex-stop", 0, 0, "hubzynex-stop", "stop the PC-sync peer",
         &Simulator::c_hubzynex_stop},
        {"quit", 0, 0, "quit", "stop everything and leave", &Simulator::c_quit},
    };
    return table;
}

std::string Simulator::execute(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    std::vector<std::string> words = split_words(line);
    if (words.empty() || words[0][0] == '#')
        return "";
    for (const Command& c : commands()) {
        if (words[0] != c.name)
            continue;
        std::vector<std::string> args(words.begin() + 1, words.end());
        if (args.size() < c.min_args || args.size() > c.max_args)
            return std::string("ERR usage: ") + c.usage;
        if (!c.run)
            return "ERR " + words[0] + " only works on the control socket";
        return (this->*c.run)(args);
    }
    return "ERR unknown command " + words[0] + " (try help)";
}

std::string Simulator::c_help(const std::vector<std::string>&) {
    std::string out = "OK commands:";
    for (const Command& c : commands())
        out += std::string(" ") + c.name;
    return out;
}

std::string Simulator::c_status(const std::vector<std::string>&) {
    std::string s = "OK daemon=" + std::string(daemon_.running() ? "running" : "stopped");
    s += " daemon-pid=" + std::to_string(daemon_.running() ? daemon_.pid() : 0);
    std::string last = daemon_.ever_exited() ? daemon_.state() : "none";
    for (char& c : last)
        if (c == ' ')
            c = '-';
    s += " daemon-last-end=" + last;
    s += " boots=" + std::to_string(daemon_.starts());
    s += " restarts=" + std::to_string(restarts_);
    s += " cable=" + std::string(cable_.plugged() ? "plugged" : "pulled");
    s += " pc=" + (cable_.plugged() ? cable_.pc_device() : std::string("-"));
    s += " switch=" + sandbox_.switch_text();
    s += " radio-clients=" + std::to_string(radio_.clients());
    s += " oem-requests=" + std::to_string(radio_.requests());
    s += " hubzynex-pid=" + std::to_string(hubzynex_.running() ? hubzynex_.pid() : 0);
    s += " modem-" + modem_.stats().substr(0, modem_.stats().find(' '));
    return s;
}

std::string Simulator::c_usb_unplug(const std::vector<std::string>&) {
    cable_.unplug();
    return "OK cable pulled";
}

std::string Simulator::c_usb_plug(const std::vector<std::string>&) {
    std::string err;
    if (!cable_.plug(&err))
        return "ERR " + err;
    return "OK pc=" + cable_.pc_device() + " link=" + cable_.pc_link();
}

std::string Simulator::c_switch(const std::vector<std::string>& a) {
    if (!sandbox_.set_file("/sys/class/vnd/switch/usb_sel", a[0] + "\n"))
        return "ERR cannot write the switch file";
    usb_journal_.line("usb", "select switch: " + a[0]);
    return "OK switch=" + a[0];
}

std::string Simulator::c_usb_state(const std::vector<std::string>& a) {
    if (!sandbox_.set_file("/sys/class/vnd/switch/usb_state", a[0] + "\n"))
        return "ERR cannot write the USB state file";
    usb_journal_.line("usb", "USB state: " + a[0]);
    return "OK usb-state=" + a[0];
}

std::string Simulator::c_poke_usb_status(const std::vector<std::string>&) {
    std::string path = sandbox_.path("/data/.usb_stream");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path - 1));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "ERR socket";
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int e = errno;
    if (ok) {
        char one = 1;
        ok = ::send(fd, &one, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
    if (!ok)
        return std::string("ERR cannot reach /data/.usb_stream: ") + std::strerror(e);
    return "OK poked";
}

std::string Simulator::c_event(const std::vector<std::string>& a) {
    uint32_t id = 0;
    std::vector<int32_t> ints;
    const std::string& kind = a[0];
    auto ints_from = [&](size_t first) {
        for (size_t i = first; i < a.size(); ++i) {
            int32_t v;
            if (!parse_int(a[i], &v))
                return false;
            ints.push_back(v);
        }
        return true;
    };
    if (kind == "dun" && a.size() == 2) {
        id = 11004;
    } else if (kind == "line" && a.size() == 3) {
        id = 11011;
    } else if (kind == "suspend" && a.size() == 1) {
        id = 11012;
        ints.push_back(0);
    } else if (kind == "resume" && a.size() == 1) {
        id = 11012;
        ints.push_back(1);
    } else if (kind == "raw" && a.size() >= 2) {
        int32_t v;
        if (!parse_int(a[1], &v))
            return "ERR bad event id";
        id = static_cast<uint32_t>(v);
        if (!ints_from(2))
            return "ERR bad value";
    } else {
        return "ERR usage: event dun 0|1 | event line LINE STATUS | event suspend | "
               "event resume | event raw ID [INT...]";
    }
    if ((kind == "dun" || kind == "line") && !ints_from(1))
        return "ERR bad value";
    int n = radio_.send_event(id, ints);
    if (n == 0)
        return "ERR no radio client connected";
    return "OK event " + std::to_string(id) + " to " + std::to_string(n) + " client(s)";
}

std::string Simulator::c_radio_refuse(const std::vector<std::string>& a) {
    if (a[0] != "on" && a[0] != "off")
        return "ERR usage: radio-refuse on|off";
    radio_.set_refuse(a[0] == "on");
    return "OK radio-refuse=" + a[0];
}

std::string Simulator::c_radio_drop(const std::vector<std::string>&) {
    radio_.drop_clients();
    return "OK dropped";
}

std::string Simulator::c_modem_eod(const std::vector<std::string>&) {
    modem_.send_end_of_data();
    modem_journal_.line("modem", "end of data sent to the daemon");
    return "OK end of data sent";
}

std::string Simulator::c_modem_hangup(const std::vector<std::string>&) {
    return modem_.hang_up() ? "OK call ended" : "ERR no call";
}

std::string Simulator::c_modem_send(const std::vector<std::string>& a) {
    std::string bytes;
    if (!unescape(a[0], &bytes))
        return "ERR bad escape";
    size_t n = bytes.size();
    modem_.send(std::move(bytes));
    return "OK queued " + std::to_string(n);
}

std::string Simulator::c_modem_send_pattern(const std::vector<std::string>& a) {
    uint64_t count = 0, chunk = 1500;
    if (!parse_u64(a[0], &count) ||
        (a.size() > 1 && (!parse_u64(a[1], &chunk) || chunk == 0 || chunk > 65536)))
        return "ERR usage: modem-send-pattern COUNT [DATAGRAM 1..65536]";
    modem_.send_pattern(count, static_cast<size_t>(chunk));
    return "OK queued " + std::to_string(count);
}

std::string Simulator::c_modem_data(const std::vector<std::string>& a) {
    return modem_.set_data_mode(a[0]) ? "OK modem-data=" + a[0] : "ERR usage: modem-data echo|sink";
}

std::string Simulator::c_modem_echo(const std::vector<std::string>& a) {
    if (a[0] != "on" && a[0] != "off")
        return "ERR usage: modem-echo on|off";
    modem_.set_echo(a[0] == "on");
    return "OK modem-echo=" + a[0];
}

std::string Simulator::c_modem_stats(const std::vector<std::string>&) {
    return "OK " + modem_.stats();
}

std::string Simulator::c_modem_reset_stats(const std::vector<std::string>&) {
    modem_.reset_stats();
    return "OK";
}

std::string Simulator::c_auto_events(const std::vector<std::string>& a) {
    if (a[0] != "on" && a[0] != "off")
        return "ERR usage: auto-events on|off";
    modem_.set_auto_events(a[0] == "on");
    return "OK auto-events=" + a[0];
}

std::string Simulator::c_prop(const std::vector<std::string>& a) {
    if (a.size() == 1) {
        std::string v;
        if (!sandbox_.get_prop(a[0], &v))
            return "OK " + a[0] + " unset";
        return "OK " + a[0] + "=" + escape(v);
    }
    std::string v;
    if (!unescape(a[1], &v))
        return "ERR bad escape";
    if (!sandbox_.set_prop(a[0], v))
        return "ERR cannot set " + a[0];
    sim_journal_.line("props", a[0] + "=" + escape(v));
    return "OK " + a[0] + "=" + escape(v);
}

std::string Simulator::c_prop_unset(const std::vector<std::string>& a) {
    if (!sandbox_.unset_prop(a[0]))
        return "ERR bad property name";
    sim_journal_.line("props", a[0] + " unset");
    return "OK " + a[0] + " unset";
}

std::string Simulator::c_daemon_start(const std::vector<std::string>&) {
    if (daemon_.running())
        return "OK already running pid=" + std::to_string(daemon_.pid());
    std::string err;
    if (!start_daemon(&err))
        return "ERR " + err;
    return "OK pid=" + std::to_string(daemon_.pid());
}

std::string Simulator::c_daemon_stop(const std::vector<std::string>&) {
    if (!daemon_.running())
        return "ERR not running";
    daemon_.stop(2000);
    return "OK " + daemon_.state();
}

std::string Simulator::c_daemon_signal(const std::vector<std::string>& a) {
    int sig = signal_number(a[0]);
    if (!sig)
        return "ERR unknown signal " + a[0];
    if (!daemon_.signal(sig))
        return "ERR daemon not running";
    return "OK sent " + a[0];
}

std::string Simulator::c_hubzynex_start(const std::vector<std::string>&) {
    std::string err;
    if (!start_hubzynex(&err))
        return "ERR " + err;
    return "OK pid=" + std::to_string(hubzynex_.pid());
}

std::string Simulator::c_hubzynex_stop(const std::vector<std::string>&) {
    hubzynex_.stop(1000);
    return "OK stopped";
}

std::string Simulator::c_quit(const std::vector<std::string>&) {
    quit_ = true;
    return "OK bye";
}

bool Simulator::start_daemon(std::string* err) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PORTMUXD_", 9) != 0)
            env.emplace_back(*e);
    env.push_back("PORTMUXD_ROOT=" + sandbox_.root());
    env.push_back("PORTMUXD_LOG=" + sandbox_.path("/portmuxd.log"));
    env.push_back("PORTMUXD_TIME_SCALE=" + opt_.time_scale);
    return daemon_.start(opt_.daemon, {}, env, false, sandbox_, sandbox_.path("/portmuxd.out"),
                         err);
}

bool Simulator::start_hubzynex(std::string* err) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PORTMUXD_", 9) != 0)
            env.emplace_back(*e);
    return hubzynex_.start(opt_.hubzynex,
                           {"--root", sandbox_.root(), "--log", sandbox_.path("/hubzynex.log")},
                           env, true, sandbox_, sandbox_.path("/hubzynex.out"), err);
}

bool Simulator::setup(std::string* err) {
    if (!sandbox_.create(opt_.sandbox, err))
        return false;
    sim_journal_.open(sandbox_.path("/phonesim.log"), !opt_.quiet);
    usb_journal_.open(sandbox_.path("/phonesim.log"), !opt_.quiet);
    radio_journal_.open(sandbox_.path("/radio.log"), !opt_.quiet);
    modem_journal_.open(sandbox_.path("/modem.log"), !opt_.quiet);
    for (const char* f : {"/phonesim.log", "/radio.log", "/modem.log"})
        give_to(sandbox_.path(f), sandbox_.uid(), sandbox_.gid());

    if (!opt_.radio_absent && !radio_.start(err))
        return false;
    radio_.set_refuse(opt_.radio_refuse);
    if (!opt_.modem_absent && !modem_.start(err))
        return false;
    modem_.set_data_mode(opt_.modem_data);
    modem_.set_echo(opt_.modem_echo);
    modem_.set_auto_events(opt_.auto_events);
    if (!opt_.unplugged && !cable_.plug(err))
        return false;

    std::string cpath = sandbox_.path("/phonesim.ctl");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (cpath.size() >= sizeof a.sun_path) {
        *err = "control socket path too long";
        return false;
    }
    std::memcpy(a.sun_path, cpath.c_str(), cpath.size() + 1);
    control_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(cpath.c_str());
    if (control_fd_ < 0 || ::bind(control_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(control_fd_, 8) != 0) {
        *err = "cannot listen on the control socket " + cpath;
        return false;
    }
    ::chmod(cpath.c_str(), 0600);

    if (!opt_.no_hubzynex && !start_hubzynex(err))
        return false;
    if (!opt_.no_hubzynex)
        wait_until_hubzynex_listens();
    if (!opt_.no_daemon && !start_daemon(err))
        return false;
    return true;
}

// The daemon starts the peer with SIGUSR1, whose default action ends a process: a peer that has
// not yet installed its handlers (a slow start, a sanitizer build) would die of it. Like a phone
// whose services come up in order, the daemon is started once the peer says it is waiting.
void Simulator::wait_until_hubzynex_listens() {
    const std::string log = sandbox_.path("/hubzynex.log");
    for (int i = 0; i < 1000; ++i) { // at most 10 s
        std::string text;
        if (read_file(log, &text) && text.find("started") != std::string::npos)
            return;
        if (hubzynex_.pid() <= 0 || ::kill(hubzynex_.pid(), 0) != 0)
            return;
        ::usleep(10000);
    }
}

void Simulator::print_banner() {
    if (opt_.quiet)
        return;
    std::string r = sandbox_.root();
    std::string b;
    b += "phone-sim: sandbox root " + r + "\n";
    if (cable_.plugged()) {
        b += "phone-sim: PC end of the USB cable: " + cable_.pc_device() + " (always also " +
             cable_.pc_link() + ")\n";
        b += "phone-sim: connect with:  socat - FILE:" + cable_.pc_link() +
             ",raw,echo=0,crnl   (each line you type goes as one chunk, as a PC program "
             "sends a command)\n";
        b += "phone-sim:           or:  picocom -q " + cable_.pc_link() +
             "   (each key goes as a chunk of its own: to the modem)\n";
    } else {
        b += "phone-sim: the USB cable is pulled; `usb-plug` plugs it in\n";
    }
    b += "phone-sim: control: type commands here, or  phone-sim --ctl " + r + " help   (socket " +
         sandbox_.path("/phonesim.ctl") + ")\n";
    b += "phone-sim: journals: " + r + "/{phonesim,radio,modem}.log, daemon log " + r +
         "/portmuxd.log\n";
    b += "phone-sim: ready\n";
    write_all(1, b.data(), b.size());
}

void Simulator::reply(int fd, const std::string& text) {
    if (text.empty())
        return;
    std::string l = text + "\n";
    if (fd == 0)
        write_all(1, l.data(), l.size());
    else
        ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

void Simulator::on_control_accept() {
    int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    timeval tv{1, 0}; // a client that does not read its answers is not waited for long
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    control_clients_.push_back({fd, {}, -1});
}

void Simulator::on_control_client(size_t i) {
    if (i >= control_clients_.size())
        return;
    ControlClient& c = control_clients_[i];
    char buf[4096];
    ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (r <= 0 || c.in.size() > 65536) {
        ::close(c.fd);
        control_clients_.erase(control_clients_.begin() + static_cast<long>(i));
        ++loop_epoch;
        return;
    }
    c.in.append(buf, static_cast<size_t>(r));
    size_t nl;
    while (c.wait_deadline < 0 && (nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        std::vector<std::string> w = split_words(line);
        if (w.size() == 2 && w[0] == "daemon-wait") {
            uint64_t ms = 0;
            if (!parse_u64(w[1], &ms) || ms > 600000) {
                reply(c.fd, "ERR usage: daemon-wait MS");
                continue;
            }
            c.wait_deadline = now_ms() + static_cast<long long>(ms);
            continue;
        }
        reply(c.fd, execute(line));
    }
}

void Simulator::on_stdin() {
    char buf[4096];
    ssize_t r = ::read(0, buf, sizeof buf);
    if (r <= 0) {
        stdin_open_ = false;
        return;
    }
    stdin_buf_.append(buf, static_cast<size_t>(r));
    size_t nl;
    while ((nl = stdin_buf_.find('\n')) != std::string::npos) {
        std::string line = stdin_buf_.substr(0, nl);
        stdin_buf_.erase(0, nl + 1);
        reply(0, execute(line));
    }
}

void Simulator::check_reboot_requests() {
    std::string text;
    if (!read_file(sandbox_.path("/reboot-requests"), &text) || text.size() <= reboot_offset_)
        return;
    size_t nl;
    while ((nl = text.find('\n', reboot_offset_)) != std::string::npos) {
        last_restart_reason_ = text.substr(reboot_offset_, nl - reboot_offset_);
        reboot_offset_ = nl + 1;
        sim_journal_.line("phone",
                          "restart requested, reason \"" + escape(last_restart_reason_) + "\"");
        if (!restart_pending_) {
            restart_pending_ = true;
            restart_deadline_ = now_ms() + 2000;
        }
    }
}

void Simulator::periodic() {
    bool daemon_ended = daemon_.reap();
    hubzynex_.reap();
    check_reboot_requests();
    if (restart_pending_ && (daemon_ended || !daemon_.running() || now_ms() > restart_deadline_)) {
        if (daemon_.running())
            daemon_.stop(500); // it should have ended by itself after the request
        restart_pending_ = false;
        ++restarts_;
        sim_journal_.line("phone", "phone restarted (reason \"" + escape(last_restart_reason_) +
                                       "\"): starting the daemon again");
        std::string err;
        if (!opt_.no_daemon && !start_daemon(&err))
            sim_journal_.line("phone", err);
    }
    long long now = now_ms();
    for (ControlClient& c : control_clients_) {
        if (c.wait_deadline < 0)
            continue;
        if (!daemon_.running()) {
            std::string s = daemon_.ever_exited() ? daemon_.state() : std::string("never started");
            reply(c.fd, "OK " + s);
            c.wait_deadline = -1;
        } else if (now >= c.wait_deadline) {
            reply(c.fd, "ERR still running");
            c.wait_deadline = -1;
        }
    }
}

void Simulator::shutdown() {
    hubzynex_.stop(1000);
    daemon_.stop(2000);
    for (ControlClient& c : control_clients_)
        ::close(c.fd);
    control_clients_.clear();
    if (control_fd_ >= 0) {
        ::close(control_fd_);
        ::unlink(sandbox_.path("/phonesim.ctl").c_str());
    }
    cable_.unplug();
    modem_.stop();
    radio_.stop();
}

int Simulator::run() {
    std::string err;
    if (!setup(&err)) {
        std::fprintf(stderr, "phone-sim: %s\n", err.c_str());
        shutdown();
        sandbox_.cleanup(opt_.keep);
        return 1;
    }
    print_banner();
    stdin_open_ = !opt_.no_stdin;
    while (!quit_) {
        WatchList w;
        cable_.watches(w);
        radio_.watches(w);
        modem_.watches(w);
        w.push_back({g_signal_pipe[0], POLLIN, [this](short) {
                         char c;
                         if (::read(g_signal_pipe[0], &c, 1) == 1) {
                             sim_journal_.line("phone-sim",
                                               "signal " + std::to_string(c) + ": stopping");
                             quit_ = true;
                         }
                     }});
        if (control_fd_ >= 0)
            w.push_back({control_fd_, POLLIN, [this](short) { on_control_accept(); }});
        for (size_t i = 0; i < control_clients_.size(); ++i)
            if (control_clients_[i].wait_deadline < 0)
                w.push_back(
                    {control_clients_[i].fd, POLLIN, [this, i](short) { on_control_client(i); }});
        if (stdin_open_)
            w.push_back({0, POLLIN, [this](short) { on_stdin(); }});

        std::vector<pollfd> p(w.size());
        for (size_t i = 0; i < w.size(); ++i)
            p[i] = {w[i].fd, w[i].events, 0};
        int n = ::poll(p.data(), p.size(), 20);
        if (n > 0) {
            unsigned epoch = loop_epoch;
            for (size_t i = 0; i < p.size() && !quit_ && epoch == loop_epoch; ++i)
                if (p[i].revents)
                    w[i].on_ready(p[i].revents);
        }
        periodic();
    }
    shutdown();
    sandbox_.cleanup(opt_.keep);
    return 0;
}

// --ctl ROOT COMMAND...: one command to a running simulator.
int control_client(const std::string& root, const std::string& command) {
    std::string path = root + "/phonesim.ctl";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return 2;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "phone-sim: no simulator at %s\n", path.c_str());
        return 2;
    }
    std::string l = command + "\n";
    write_all(fd, l.data(), l.size());
    std::string answer;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (answer.find('\n') == std::string::npos && ::poll(&p, 1, 620000) > 0) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        answer.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    std::fputs(answer.c_str(), stdout);
    return answer.compare(0, 2, "OK") == 0 ? 0 : 1;
}

void print_help() {
    std::fputs(kUsage, stdout);
    for (const Command& c : Simulator::commands())
        std::printf("  %-38s %s\n", c.usage, c.help);
}

int main_impl(int argc, char** argv) {
    Options opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "phone-sim: %s needs a value\n", a.c_str());
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            print_help();
            return 0;
        } else if (a == "--ctl") {
            if (i + 2 >= args.size()) {
                std::fprintf(stderr, "phone-sim: usage: --ctl ROOT COMMAND [ARGS...]\n");
                return 2;
            }
            std::string cmd;
            for (size_t j = i + 2; j < args.size(); ++j)
                cmd += (j > i + 2 ? " " : "") + args[j];
            return control_client(args[i + 1], cmd);
        } else if (a == "--root") {
            if (!value(&opt.sandbox.root))
                return 2;
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--daemon") {
            if (!value(&opt.daemon))
                return 2;
        } else if (a == "--no-daemon") {
            opt.no_daemon = true;
        } else if (a == "--hubzynex") {
            if (!value(&opt.hubzynex))
                return 2;
        } else if (a == "--no-hubzynex") {
            opt.no_hubzynex = true;
        } else if (a == "--time-scale") {
            if (!value(&opt.time_scale))
                return 2;
            char* end = nullptr;
            double s = std::strtod(opt.time_scale.c_str(), &end);
            if (*end || !(s >= 1.0)) {
                std::fprintf(stderr, "phone-sim: --time-scale needs a number >= 1\n");
                return 2;
            }
        } else if (a == "--prop") {
            if (!value(&v))
                return 2;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "phone-sim: --prop needs NAME=VALUE\n");
                return 2;
            }
            std::string val;
            if (!unescape(v.substr(eq + 1), &val)) {
                std::fprintf(stderr, "phone-sim: bad escape in --prop %s\n", v.c_str());
                return 2;
            }
            opt.sandbox.props.push_back({v.substr(0, eq), val});
        } else if (a == "--unset-prop") {
            if (!value(&v))
                return 2;
            opt.sandbox.props.push_back({v, std::nullopt});
        } else if (a == "--switch") {
            if (!value(&opt.sandbox.usb_sel))
                return 2;
        } else if (a == "--usb-state") {
            if (!value(&opt.sandbox.usb_state))
                return 2;
        } else if (a == "--imei") {
            if (!value(&opt.sandbox.imei))
                return 2;
        } else if (a == "--pn") {
            if (!value(&opt.sandbox.pn))
                return 2;
        } else if (a == "--unplugged") {
            opt.unplugged = true;
        } else if (a == "--modem-data") {
            if (!value(&opt.modem_data))
                return 2;
            if (opt.modem_data != "echo" && opt.modem_data != "sink") {
                std::fprintf(stderr, "phone-sim: --modem-data echo|sink\n");
                return 2;
            }
        } else if (a == "--no-modem-echo") {
            opt.modem_echo = false;
        } else if (a == "--no-auto-events") {
            opt.auto_events = false;
        } else if (a == "--fault") {
            if (!value(&v))
                return 2;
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
            else {
                std::fprintf(stderr, "phone-sim: unknown fault %s\n", v.c_str());
                return 2;
            }
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else if (a == "--no-stdin") {
            opt.no_stdin = true;
        } else {
            std::fprintf(stderr, "phone-sim: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (opt.daemon.empty()) {
        const char* env = std::getenv("PORTMUXD_BIN");
        if (env && *env) {
            opt.daemon = env;
        } else {
            // In the build tree the daemon is two folders up; once installed it is in sbin.
            opt.daemon = self_dir() + "/../../portmuxd/router/portmuxd";
            if (::access(opt.daemon.c_str(), X_OK) != 0 &&
                ::access((self_dir() + "/../sbin/portmuxd").c_str(), X_OK) == 0)
                opt.daemon = self_dir() + "/../sbin/portmuxd";
        }
    }
    if (opt.hubzynex.empty())
        opt.hubzynex = self_dir() + "/hubzynex";

    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Simulator sim(std::move(opt));
    return sim.run();
}

} // namespace
} // namespace phonesim

int main(int argc, char** argv) {
    return phonesim::main_impl(argc, argv);
}
