// The control commands: their table and handlers, the panel that reads them from the control
// socket and standard input, and the client of --ctl.
#include "control.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace phonesim {
namespace {

// Accepts a name with or without its prefix: "SIGTERM" and "TERM" both look up "TERM". An unknown
// name gives 0, which is no signal number in the map, so c_daemon_signal can take 0 as "unknown".
// Case matters.
int signal_number(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"TERM", SIGTERM}, {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
        {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"HUP", SIGHUP},   {"STOP", SIGSTOP},
        {"CONT", SIGCONT}, {"PIPE", SIGPIPE}};
    std::string n = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    auto it = names.find(n);
    return it == names.end() ? 0 : it->second;
}

// Decimal only, and the whole word has to be used up: "1500" gives 1500, while "12x" and "0x10"
// fail at the x. *v is written on success only, so a caller's default survives a failed parse.
bool parse_u64(const std::string& s, uint64_t* v) {
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and doesn't reset it on success, so it must be zero
    // before the call.
    errno = 0;
    unsigned long long x = std::strtoull(s.c_str(), &end, 10);
    // The sign is tested separately because strtoull accepts "-1" and wraps it to a huge value
    // without setting an error.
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
    // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    long x = std::strtol(s.c_str(), &end, 0);
    // long can be wider than 32 bits, so a value may convert without an error and still not fit in
    // int32_t; the range test catches that before the cast.
    if (errno || *end || x < INT32_MIN || x > INT32_MAX)
        return false;
    *v = static_cast<int32_t>(x);
    return true;
}

std::string c_help(Simulator&, const Args&) {
    std::string out = "OK commands:";
    for (const Command& c : commands())
        out += std::string(" ") + c.name;
    return out;
}

// Builds one line of key=value fields separated by spaces, so a field's value must not contain a
// space itself. Process ids are 0 for processes that are not running.
std::string c_status(Simulator& sim, const Args&) {
    std::string s = "OK daemon=" + std::string(sim.daemon().running() ? "running" : "stopped");
    s += " daemon-pid=" + std::to_string(sim.daemon().running() ? sim.daemon().pid() : 0);
    std::string last = sim.daemon().last_end();
    // Turns "killed by signal 9" into "killed-by-signal-9", so that the text stays one field of
    // the line.
    for (char& c : last)
        if (c == ' ')
            c = '-';
    s += " daemon-last-end=" + last;
    s += " boots=" + std::to_string(sim.daemon().starts());
    s += " restarts=" + std::to_string(sim.restarts());
    s += " cable=" + std::string(sim.cable().plugged() ? "plugged" : "pulled");
    // The PC device is asked for only while the cable is plugged; otherwise the field holds a
    // dash.
    s += " pc=" + (sim.cable().plugged() ? sim.cable().pc_device() : std::string("-"));
    s += " pc-open=" + std::to_string(sim.cable().pc_openers());
    s += " switch=" + sim.sandbox().switch_text();
    s += " radio-clients=" + std::to_string(sim.radio().clients());
    s += " oem-requests=" + std::to_string(sim.radio().requests());
    s += " hubzynex-pid=" + std::to_string(sim.hubzynex().running() ? sim.hubzynex().pid() : 0);
    // Takes only the first word of the statistics text and puts "modem-" in front of it. Without a
    // space in the text, find gives npos and substr keeps all of it.
    s += " modem-" + sim.modem().stats().substr(0, sim.modem().stats().find(' '));
    s += " dun=" + std::string(sim.modem().dun_reported() ? "on" : "off");
    s += " mode=" + std::string(sim.in_download_mode() ? "download" : "normal");
    s += " download-pid=" + std::to_string(sim.download().running() ? sim.download().pid() : 0);
    return s;
}

std::string c_usb_unplug(Simulator& sim, const Args&) {
    sim.cable().unplug();
    return "OK cable pulled";
}

std::string c_usb_plug(Simulator& sim, const Args&) {
    std::string err;
    if (!sim.cable().plug(&err))
        return "ERR " + err;
    return "OK pc=" + sim.cable().pc_device() + " link=" + sim.cable().pc_link();
}

// The text is written as given, with no check against the values named in the usage, so other
// switch states can be tried too. a[0] exists because execute() has already enforced the minimum
// of one argument.
std::string c_switch(Simulator& sim, const Args& a) {
    if (!sim.sandbox().set_file("/sys/class/vnd/switch/usb_sel", a[0] + "\n"))
        return "ERR cannot write the switch file";
    sim.usb_journal().line("usb", "select switch: " + a[0]);
    return "OK switch=" + a[0];
}

std::string c_usb_state(Simulator& sim, const Args& a) {
    if (!sim.sandbox().set_file("/sys/class/vnd/switch/usb_state", a[0] + "\n"))
        return "ERR cannot write the USB state file";
    sim.usb_journal().line("usb", "USB state: " + a[0]);
    return "OK usb-state=" + a[0];
}

// Acts as a short-lived client of the daemon's socket inside the sandbox: it connects, sends one
// byte and closes without reading an answer. It fails when nothing listens there.
std::string c_poke_usb_status(Simulator& sim, const Args&) {
    std::string path = sim.sandbox().path("/data/.usb_stream");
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

std::string c_event(Simulator& sim, const Args& a) {
    uint32_t id = 0;
    std::vector<int32_t> ints;
    const std::string& kind = a[0];
    // Appends the words from index `first` onwards as integers and stops at the first bad one.
    // Values added before that stay in `ints`, which does no harm because the callers then return
    // without sending.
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
        // The id is parsed as a signed number, so ids above INT32_MAX can't be given in positive
        // form; a negative one wraps to the matching unsigned value.
        id = static_cast<uint32_t>(v);
        // For "raw", word 1 is the id, so the values start at word 2. None at all is allowed and
        // sends an event without integers.
        if (!ints_from(2))
            return "ERR bad value";
    } else {
        return "ERR usage: event dun 0|1 | event line LINE STATUS | event suspend | "
               "event resume | event raw ID [INT...]";
    }
    // "dun" and "line" have no id word, so their values start at index 1. "suspend" and "resume"
    // have filled in their value already.
    if ((kind == "dun" || kind == "line") && !ints_from(1))
        return "ERR bad value";
    int n = sim.radio().send_event(id, ints);
    if (n == 0)
        return "ERR no radio client connected";
    // The modem's DUN state follows the event only after at least one client was there to get it,
    // so the no-client error leaves the state as it was. The test is on the id, so "event raw
    // 11004 1" updates it just as "event dun 1" does.
    if (id == 11004 && !ints.empty())
        sim.modem().note_dun(ints[0] != 0);
    return "OK event " + std::to_string(id) + " to " + std::to_string(n) + " client(s)";
}

// Only the exact words "on" and "off" pass. Without the check, a misspelt "on" would count as off,
// since the setter gets the result of a comparison with "on".
std::string c_radio_refuse(Simulator& sim, const Args& a) {
    if (a[0] != "on" && a[0] != "off")
        return "ERR usage: radio-refuse on|off";
    sim.radio().set_refuse(a[0] == "on");
    return "OK radio-refuse=" + a[0];
}

std::string c_radio_drop(Simulator& sim, const Args&) {
    sim.radio().drop_clients();
    return "OK dropped";
}

std::string c_modem_eod(Simulator& sim, const Args&) {
    sim.modem().send_end_of_data();
    sim.modem_journal().line("modem", "end of data sent to the daemon");
    return "OK end of data sent";
}

std::string c_modem_hangup(Simulator& sim, const Args&) {
    return sim.modem().hang_up() ? "OK call ended" : "ERR no call";
}

std::string c_modem_send(Simulator& sim, const Args& a) {
    std::string bytes;
    if (!unescape(a[0], &bytes))
        return "ERR bad escape";
    // The size is taken before the move, because `bytes` has no dependable content afterwards.
    size_t n = bytes.size();
    sim.modem().send(std::move(bytes));
    return "OK queued " + std::to_string(n);
}

// A COUNT of 0 is accepted, but a datagram size of 0 is not. The second word is parsed only if
// present; without it the size stays 1500.
std::string c_modem_send_pattern(Simulator& sim, const Args& a) {
    uint64_t count = 0, chunk = 1500;
    if (!parse_u64(a[0], &count) ||
        (a.size() > 1 && (!parse_u64(a[1], &chunk) || chunk == 0 || chunk > 65536)))
        return "ERR usage: modem-send-pattern COUNT [DATAGRAM 1..65536]";
    sim.modem().send_pattern(count, static_cast<size_t>(chunk));
    return "OK queued " + std::to_string(count);
}

// Rebuilds a text argument that execute() split into words, with one space between them. `from`
// skips leading words such as the modem command's name; if nothing is left, the result is empty.
std::string joined(const Args& a, size_t from) {
    std::string out;
    for (size_t i = from; i < a.size(); ++i)
        out += (i > from ? " " : "") + a[i];
    return out;
}

// The "command" mode needs a stored command, so modem-data-command has to come first. Other
// unknown modes are turned down by set_data_mode, whose false result gives the usage answer.
std::string c_modem_data(Simulator& sim, const Args& a) {
    if (a[0] == "command" && sim.modem().data_command().empty())
        return "ERR modem-data command needs a modem-data-command first";
    return sim.modem().set_data_mode(a[0]) ? "OK modem-data=" + a[0]
                                           : "ERR usage: modem-data echo|sink|pty|command";
}

std::string c_modem_data_command(Simulator& sim, const Args& a) {
    std::string cmd;
    // The words are joined before unescaping, so the escapes are read over the whole command text.
    // The answer shows it escaped again, as an answer has to stay on one line.
    if (!unescape(joined(a, 0), &cmd))
        return "ERR bad escape";
    sim.modem().set_data_command(cmd);
    return "OK modem-data-command=" + escape(cmd);
}

std::string c_modem_echo(Simulator& sim, const Args& a) {
    if (a[0] != "on" && a[0] != "off")
        return "ERR usage: modem-echo on|off";
    sim.modem().set_echo(a[0] == "on");
    return "OK modem-echo=" + a[0];
}

std::string c_modem_stats(Simulator& sim, const Args&) {
    return "OK " + sim.modem().stats();
}

std::string c_modem_reset_stats(Simulator& sim, const Args&) {
    sim.modem().reset_stats();
    return "OK";
}

// Word 0 names the modem command and the rest is the reply, so the reply may contain spaces.
std::string c_modem_reply(Simulator& sim, const Args& a) {
    std::string reply;
    if (!unescape(joined(a, 1), &reply))
        return "ERR bad escape";
    if (!sim.modem().interpreter().override_reply(a[0], reply))
        return "ERR usage: modem-reply COMMAND REPLY";
    return "OK " + a[0] + " answers " + escape(reply);
}

// Stores the failure through the same override_reply as modem-reply, with "!" in front of the
// failure text. "modem-fail +CSQ cme 30" stores "!cme 30" for +CSQ, and with no failure named the
// text is "!error".
std::string c_modem_fail(Simulator& sim, const Args& a) {
    std::string how = a.size() == 1 ? "error" : joined(a, 1);
    std::vector<std::string> w = split_words(how);
    int32_t code = 0;
    // Checked before anything is stored: either "error" alone, or "cme" or "cms" with a code from
    // 0 to 999. "cme" without a code fails because it has only one word.
    bool ok =
        (w.size() == 1 && w[0] == "error") || (w.size() == 2 && (w[0] == "cme" || w[0] == "cms") &&
                                               parse_int(w[1], &code) && code >= 0 && code < 1000);
    if (!ok || !sim.modem().interpreter().override_reply(a[0], "!" + how))
        return "ERR usage: modem-fail COMMAND [error | cme N | cms N]";
    return "OK " + a[0] + " fails with " + how;
}

std::string c_modem_delay(Simulator& sim, const Args& a) {
    uint64_t ms = 0;
    // The limit of 600000 ms (ten minutes) is tested before the cast, so the value fits in a long
    // of any size. A bad number never reaches the interpreter.
    if (!parse_u64(a[1], &ms) || ms > 600000 ||
        !sim.modem().interpreter().override_delay(a[0], static_cast<long>(ms)))
        return "ERR usage: modem-delay COMMAND MS";
    return "OK " + a[0] + " answers after " + a[1] + " ms";
}

std::string c_modem_table(Simulator& sim, const Args& a) {
    std::string err;
    if (!sim.modem().load_table(a[0], &err))
        return "ERR " + err;
    return "OK table loaded";
}

std::string c_modem_clear(Simulator& sim, const Args&) {
    sim.modem().interpreter().clear_overrides();
    return "OK overrides cleared";
}

std::string c_auto_events(Simulator& sim, const Args& a) {
    if (a[0] != "on" && a[0] != "off")
        return "ERR usage: auto-events on|off";
    sim.modem().set_auto_events(a[0] == "on");
    return "OK auto-events=" + a[0];
}

// One argument reads and two write. An unset property is a normal "OK" answer, so asking for one
// doesn't stop a scenario. The new value is a single word, since the table allows two arguments at
// most.
std::string c_prop(Simulator& sim, const Args& a) {
    if (a.size() == 1) {
        std::string v;
        if (!sim.sandbox().get_prop(a[0], &v))
            return "OK " + a[0] + " unset";
        return "OK " + a[0] + "=" + escape(v);
    }
    std::string v;
    if (!unescape(a[1], &v))
        return "ERR bad escape";
    if (!sim.sandbox().set_prop(a[0], v))
        return "ERR cannot set " + a[0];
    sim.journal().line("props", a[0] + "=" + escape(v));
    return "OK " + a[0] + "=" + escape(v);
}

std::string c_prop_unset(Simulator& sim, const Args& a) {
    if (!sim.sandbox().unset_prop(a[0]))
        return "ERR bad property name";
    sim.journal().line("props", a[0] + " unset");
    return "OK " + a[0] + " unset";
}

// A daemon that already runs is answered with "OK", so a scenario may repeat the command without
// being stopped by it. daemon-stop differs: with no daemon running it answers "ERR".
std::string c_daemon_start(Simulator& sim, const Args&) {
    if (sim.daemon().running())
        return "OK already running pid=" + std::to_string(sim.daemon().pid());
    std::string err;
    if (!sim.start_daemon(&err))
        return "ERR " + err;
    return "OK pid=" + std::to_string(sim.daemon().pid());
}

std::string c_daemon_stop(Simulator& sim, const Args&) {
    if (!sim.daemon().running())
        return "ERR not running";
    // stop() waits for the end within a bound, so the state read on the next line can tell how the
    // daemon ended. The handler blocks the caller during that time.
    sim.daemon().stop(2000);
    return "OK " + sim.daemon().state();
}

// Only sends the signal and doesn't wait for its effect; a client on the control socket can follow
// with daemon-wait to learn how the daemon ended.
std::string c_daemon_signal(Simulator& sim, const Args& a) {
    int sig = signal_number(a[0]);
    if (!sig)
        return "ERR unknown signal " + a[0];
    if (!sim.daemon().signal(sig))
        return "ERR daemon not running";
    return "OK sent " + a[0];
}

std::string c_hubzynex_start(Simulator& sim, const Args&) {
    std::string err;
    if (!sim.start_hubzynex(&err))
        return "ERR " + err;
    return "OK pid=" + std::to_string(sim.hubzynex().pid());
}

// Answers "OK" whether or not the peer was running, unlike daemon-stop.
std::string c_hubzynex_stop(Simulator& sim, const Args&) {
    sim.hubzynex().stop(1000);
    return "OK stopped";
}

std::string c_download_leave(Simulator& sim, const Args&) {
    return sim.leave_download_mode() ? "OK leaving download mode" : "ERR not in download mode";
}

// The answer is sent by the caller after this handler returns, so quit() must come back here
// rather than end the process.
std::string c_quit(Simulator& sim, const Args&) {
    sim.quit();
    return "OK bye";
}

} // namespace

// The single source for dispatch, argument counts and help. The counts leave out the keyword
// itself. The table is static, so the returned span stays valid for the rest of the run. A handler
// may index its arguments up to min_args without a check; raising or lowering a minimum therefore
// means looking at its handler too.
std::span<const Command> commands() {
    static const Command table[] = {
        {"help", 0, 0, "help", "list the commands", c_help},
        {"status", 0, 0, "status", "one line: daemon, cable, switch, radio, modem, peer", c_status},
        {"usb-unplug", 0, 0, "usb-unplug",
         "pull the cable: both ports hang up, the PC port goes away", c_usb_unplug},
        {"usb-plug", 0, 0, "usb-plug", "plug the cable in: new ports (the answer names the PC one)",
         c_usb_plug},
        {"switch", 1, 1, "switch PDA|MODEM|TEXT",
         "set the USB select switch (PDA: the port belongs to the phone)", c_switch},
        {"usb-state", 1, 1, "usb-state TEXT",
         "set the USB state file (USB_STATE_CONFIGURED when configured)", c_usb_state},
        {"poke-usb-status", 0, 0, "poke-usb-status",
         "connect to /data/.usb_stream once: the daemon reports the USB status", c_poke_usb_status},
        {"event", 1, 9,
         "event dun 0|1 | event line 3|4|6 STATUS | event suspend | event resume | "
         "event raw ID [INT...]",
         "send an unsolicited radio event (11004, 11011, 11012)", c_event},
        {"radio-refuse", 1, 1, "radio-refuse on|off", "refuse (or accept) new radio clients",
         c_radio_refuse},
        {"radio-drop", 0, 0, "radio-drop", "close every radio client connection", c_radio_drop},
        {"modem-eod", 0, 0, "modem-eod",
         "send a zero-length datagram: end of data on the modem channel", c_modem_eod},
        {"modem-hangup", 0, 0, "modem-hangup", "the network ends the call (NO CARRIER)",
         c_modem_hangup},
        {"modem-send", 1, 1, "modem-send TEXT", "send bytes from the modem to the daemon",
         c_modem_send},
        {"modem-send-pattern", 1, 2, "modem-send-pattern COUNT [DATAGRAM]",
         "send COUNT bytes of the test pattern, in datagrams of DATAGRAM bytes (1500)",
         c_modem_send_pattern},
        {"modem-data", 1, 1, "modem-data echo|sink|pty|command",
         "what the modem does with call data (pty: ROOT/modem-data; command: the "
         "modem-data-command, one run a call)",
         c_modem_data},
        {"modem-data-command", 1, 40, "modem-data-command CMD",
         "the command (sh -c) that gets each call's data in modem-data command",
         c_modem_data_command},
        {"modem-echo", 1, 1, "modem-echo on|off", "command echo (as ATE1/ATE0)", c_modem_echo},
        {"modem-stats", 0, 0, "modem-stats",
         "modem state, call bytes received and their FNV-1a hash, bytes sent", c_modem_stats},
        {"modem-reset-stats", 0, 0, "modem-reset-stats", "zero the modem's counters",
         c_modem_reset_stats},
        {"modem-reply", 2, 40, "modem-reply COMMAND REPLY",
         "the modem answers COMMAND (+CSQ, +CSCS?, +CSCS=?, +CSCS=, I) with REPLY (lines split "
         "at \\n; as in the modem table)",
         c_modem_reply},
        {"modem-fail", 1, 3, "modem-fail COMMAND [error|cme N|cms N]",
         "the modem answers COMMAND with ERROR, +CME ERROR or +CMS ERROR", c_modem_fail},
        {"modem-delay", 2, 2, "modem-delay COMMAND MS",
         "the modem answers COMMAND MS milliseconds late", c_modem_delay},
        {"modem-table", 1, 1, "modem-table FILE", "add the rows of a modem table file",
         c_modem_table},
        {"modem-clear", 0, 0, "modem-clear", "forget every modem-reply, -fail and -delay",
         c_modem_clear},
        {"auto-events", 1, 1, "auto-events on|off",
         "the radio reports calls by itself (11004 on CONNECT and hang-up)", c_auto_events},
        {"prop", 1, 2, "prop NAME [VALUE]", "show or set a system property", c_prop},
        {"prop-unset", 1, 1, "prop-unset NAME", "unset a system property", c_prop_unset},
        {"daemon-start", 0, 0, "daemon-start", "start the daemon (when it is not running)",
         c_daemon_start},
        {"daemon-stop", 0, 0, "daemon-stop", "SIGTERM to the daemon, SIGKILL after 2 s",
         c_daemon_stop},
        {"daemon-signal", 1, 1, "daemon-signal SIGNAL",
         "send TERM, INT, QUIT, USR1, USR2, HUP or KILL to the daemon", c_daemon_signal},
        {"daemon-wait", 1, 1, "daemon-wait MS",
         "answer when the daemon has ended (or after MS milliseconds)", nullptr},
        {"hubzynex-start", 0, 0, "hubzynex-start", "start the PC-sync peer", c_hubzynex_start},
        {"hubzynex-stop", 0, 0, "hubzynex-stop", "stop the PC-sync peer", c_hubzynex_stop},
        {"download-leave", 0, 0, "download-leave",
         "end download mode without a session: the phone restarts normally", c_download_leave},
        {"quit", 0, 0, "quit", "stop everything and leave", c_quit},
    };
    return table;
}

// Shared by the scenario, the control socket and standard input. An empty result means "no
// answer": reply() then writes nothing and run_scenario goes on to the next line.
std::string execute(Simulator& sim, const std::string& raw) {
    std::string line = raw;
    // Removes line ends left by the caller, such as the "\r" of a client that sends "\r\n"; the
    // callers cut only at "\n".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    std::vector<std::string> words = split_words(line);
    if (words.empty() || words[0][0] == '#')
        return "";
    for (const Command& c : commands()) {
        if (words[0] != c.name)
            continue;
        std::vector<std::string> args(words.begin() + 1, words.end());
        // This check lets the handlers use a[0] or a[1] directly. "modem-delay +CSQ" has one
        // argument where two are needed, so it gets the usage text and c_modem_delay never runs.
        if (args.size() < c.min_args || args.size() > c.max_args)
            return std::string("ERR usage: ") + c.usage;
        // Reached by daemon-wait with one argument from a scenario or standard input. On the
        // socket, on_client takes that form first; with a wrong argument count it comes to
        // execute() as well and gets the usage answer above.
        if (!c.run)
            return "ERR " + words[0] + " only works on the control socket";
        return c.run(sim, args);
    }
    return "ERR unknown command " + words[0] + " (try help)";
}

bool ControlPanel::open(std::string* err) {
    std::string cpath = sim_.sandbox().path(kControlSocket);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path and its closing zero must fit in sun_path. Equal length is refused too, because the
    // copy below takes size() + 1 bytes.
    if (cpath.size() >= sizeof a.sun_path) {
        *err = "control socket path too long";
        return false;
    }
    std::memcpy(a.sun_path, cpath.c_str(), cpath.size() + 1);
    // Non-blocking, so that accept can't hang the loop when a waiting connection has gone by the
    // time it is called. Close-on-exec keeps the socket out of the programs the simulator starts.
    // The unlink that follows removes a leftover socket file, which would make bind fail.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(cpath.c_str());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        *err = "cannot listen on the control socket " + cpath;
        return false;
    }
    ::chmod(cpath.c_str(), 0600);
    // The scenario runs to its end before open() returns. The socket is listening by then, so
    // clients can already connect, but they are accepted only through the watches. A failed
    // scenario makes open() fail while the socket stays open until close().
    return run_scenario(err);
}

// Runs the file line by line and stops at the first answer that isn't "OK". No scenario file
// counts as success.
bool ControlPanel::run_scenario(std::string* err) {
    const std::string& file = sim_.options().scenario;
    if (file.empty())
        return true;
    std::string text;
    if (!read_file(file, &text)) {
        *err = "cannot read the scenario " + file;
        return false;
    }
    size_t at = 0;
    int n = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // The last line may lack a newline. With "a\nbc" the first pass cuts "a" and moves to 2;
        // the second finds no newline, takes "bc" and moves to 4, the size, which ends the loop.
        std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        // Counts blank and comment lines too, so the number in an error matches the file as an
        // editor shows it.
        ++n;
        std::string answer = execute(sim_, line);
        if (answer.empty())
            continue;
        sim_.journal().line("scenario", line + ": " + answer);
        if (answer.compare(0, 2, "OK") != 0) {
            *err = file + " line " + std::to_string(n) + ": " + answer;
            return false;
        }
    }
    return true;
}

void ControlPanel::close() {
    for (Client& c : clients_)
        ::close(c.fd);
    clients_.clear();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        // The reset makes a second close() do nothing, and the socket file is removed only by a
        // panel that had a listening socket.
        listen_fd_ = -1;
        ::unlink(sim_.sandbox().path(kControlSocket).c_str());
    }
}

void ControlPanel::watches(WatchList& list) {
    if (listen_fd_ >= 0)
        list.push_back({listen_fd_, POLLIN, [this](short) { on_accept(); }});
    // The callbacks hold an index and not a pointer, since clients_ may move its elements when it
    // grows. A client with a pending daemon-wait is left out, so its further input stays unread
    // and its hang-up goes unnoticed until the wait is over.
    for (size_t i = 0; i < clients_.size(); ++i)
        if (clients_[i].wait_deadline < 0)
            list.push_back({clients_[i].fd, POLLIN, [this, i](short) { on_client(i); }});
    if (stdin_open_)
        list.push_back({0, POLLIN, [this](short) { on_stdin(); }});
}

// Gives the deferred daemon-wait answers. The end of the daemon is tested before the deadline, so
// if both hold the client gets "OK" with the state. Setting the deadline back to -1 puts the
// client into watches() again.
void ControlPanel::periodic() {
    long long now = now_ms();
    Child& daemon = sim_.daemon();
    for (Client& c : clients_) {
        if (c.wait_deadline < 0)
            continue;
        if (!daemon.running()) {
            std::string s = daemon.ever_exited() ? daemon.state() : std::string("never started");
            reply(c.fd, "OK " + s);
            c.wait_deadline = -1;
        } else if (now >= c.wait_deadline) {
            reply(c.fd, "ERR still running");
            c.wait_deadline = -1;
        }
    }
}

// fd 0 stands for standard input, whose answers go to standard output. For sockets, MSG_NOSIGNAL
// keeps a client that has left from raising SIGPIPE; the failed send is ignored here and the
// client is removed when its socket is next read.
void ControlPanel::reply(int fd, const std::string& text) {
    if (text.empty())
        return;
    std::string l = text + "\n";
    if (fd == 0)
        write_all(1, l.data(), l.size());
    else
        ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

void ControlPanel::on_accept() {
    // The client socket stays blocking: reads ask for MSG_DONTWAIT themselves, and writes are
    // limited by the send timeout set below.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    timeval tv{1, 0}; // a client that does not read its answers is not waited for long
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    clients_.push_back({fd, {}, -1});
}

void ControlPanel::on_client(size_t i) {
    // An index captured in watches() can be past the end once a client has been removed.
    if (i >= clients_.size())
        return;
    Client& c = clients_[i];
    char buf[4096];
    ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Zero means the peer closed its side. The size test comes before the append, so a client that
    // never sends a newline can hold at most 65536 + 4096 bytes before it is dropped.
    if (r <= 0 || c.in.size() > 65536) {
        ::close(c.fd);
        clients_.erase(clients_.begin() + static_cast<long>(i));
        // Erasing moves the later clients down by one, so indexes captured by existing watches no
        // longer match; the changed count marks that. `c` is invalid from the erase on, hence the
        // return.
        ++loop_epoch;
        return;
    }
    c.in.append(buf, static_cast<size_t>(r));
    size_t nl;
    // One read can bring several commands or part of one; an unfinished line stays in `in` for the
    // next read. The loop also stops once a daemon-wait is pending, so that later commands aren't
    // answered before it.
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
            // Only the deadline is stored and no answer given; periodic() replies later. Even
            // "daemon-wait 0" is answered there and not here.
            c.wait_deadline = now_ms() + static_cast<long long>(ms);
            continue;
        }
        reply(c.fd, execute(sim_, line));
    }
}

void ControlPanel::on_stdin() {
    char buf[4096];
    ssize_t r = ::read(0, buf, sizeof buf);
    // At end of input, standard input leaves the watch list for good, as a closed input would
    // otherwise be reported readable without end. The control socket goes on working.
    if (r <= 0) {
        stdin_open_ = false;
        return;
    }
    stdin_buf_.append(buf, static_cast<size_t>(r));
    size_t nl;
    while ((nl = stdin_buf_.find('\n')) != std::string::npos) {
        std::string line = stdin_buf_.substr(0, nl);
        stdin_buf_.erase(0, nl + 1);
        reply(0, execute(sim_, line));
    }
}

// Sends one line and waits for one line back. A path too long for a socket address returns 2, as a
// failed connection does.
int control_client(const std::string& root, const std::string& command) {
    std::string path = root + kControlSocket;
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
    // The wait of 620 s is 20 s longer than the longest daemon-wait (600 s), so that a deferred
    // answer can still arrive. The loop goes on until a newline is seen, since an answer can come
    // in pieces.
    while (answer.find('\n') == std::string::npos && ::poll(&p, 1, 620000) > 0) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        answer.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    std::fputs(answer.c_str(), stdout);
    // An empty answer, after a timeout or an early close, doesn't start with "OK" and so gives 1
    // like an "ERR" answer.
    return answer.compare(0, 2, "OK") == 0 ? 0 : 1;
}

} // namespace phonesim
