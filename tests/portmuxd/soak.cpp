// Soak of portmuxd: the real daemon in phone-sim driven through a seeded random mix of what a
// phone meets in months of use, with every step checked and the daemon's health compared at the
// start and the end.
//
// The mix: device-management commands, random chunks of up to 4 KiB in command mode, dial-up
// calls with data both ways (ended by the PC, by the network, or by the radio daemon dropping),
// cable pull and plug, USB select switching, the modem's end of data, the radio daemon dropping
// and coming back, PC-sync exchanges (ended by the PC or by the peer going away and coming
// back), and SIGUSR1. After every step the daemon must still be the same process and answer ATZ
// itself.
//
// Environment:
//   SOAK_SEED     the random seed (default 1); the run prints it, so a failure can be replayed
//   SOAK_OPS      stop after this many steps (default: no limit)
//   SOAK_SECONDS  stop after this much real time (default 25)
//   SOAK_SKIP     step kinds left out, comma separated (e.g. "radio-drop,call-radio-drop")
//   SOAK_AUTO_EVENTS  1: the radio reports calls by itself, at once (see Soak::options)
// The run stops at the first step that fails; every wait is bounded (phonetest::kWaitMs).
// At the end it prints: steps done by kind, bytes relayed and lost in each direction,
// descriptors, threads and resident memory of the daemon at the start and the end, crashes and
// sanitizer reports, and whether ATZ is answered.
#include "phone_fixture.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <time.h>
#include <vector>

namespace {

using phonetest::fnv1a;
using phonetest::pattern;

using phonetest::eventually;
using phonetest::PhoneOptions;
using phonetest::PhoneTest;
using phonetest::printable;

const std::string kOk = "\r\nOK\r\n";

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

long long now_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec);
}

int count_entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++n;
    ::closedir(d);
    return n;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::string field(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        if (w.compare(0, key.size() + 1, key + "=") == 0)
            return w.substr(key.size() + 1);
    return "";
}

// Lines of sanitizer reports and of the daemon's own death in a program's output.
size_t sanitizer_reports(const std::string& text) {
    size_t n = 0;
    for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:", "ERROR: ThreadSanitizer"})
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
            ++n;
    return n;
}

struct Health {
    int fds = -1;
    int threads = -1;
    long rss = -1;
};

class Soak : public PhoneTest {
protected:
    // The radio reports calls when the soak says so, unless SOAK_AUTO_EVENTS=1: then the radio
    // reports them by itself the moment the modem connects or hangs up.
    PhoneOptions options() override {
        PhoneOptions o = PhoneTest::options();
        auto_events_ = env_or("SOAK_AUTO_EVENTS", "0") == "1";
        if (!auto_events_)
            o.args.push_back("--no-auto-events");
        return o;
    }

    // The radio's report of the call's start or end, when the radio does not make it itself.
    bool report_call(int up) {
        if (auto_events_)
            return true;
        return sim_ok("event dun " + std::to_string(up));
    }

    Health health(pid_t pid) {
        std::string proc = "/proc/" + std::to_string(pid);
        return {count_entries(proc + "/fd"), count_entries(proc + "/task"), rss_kb(pid)};
    }

    size_t log_count(const char* text) { return phone.count("/portmuxd.log", text); }

    bool fail(const std::string& why) {
        if (verdict_.empty())
            verdict_ = why;
        return false;
    }

    bool expect_reply(const std::string& command, const std::string& reply) {
        std::string got = at(command);
        if (got == reply)
            return true;
        return fail("\"" + printable(command) + "\" answered \"" + printable(got) +
                    "\", expected \"" + printable(reply) + "\"");
    }

    bool wait_log(const char* text, size_t times, const char* what) {
        if (phone.wait_for("/portmuxd.log", text, times))
            return true;
        return fail(std::string(what) + " (no \"" + text + "\" in the daemon log)");
    }

    bool sim_ok(const std::string& command) {
        std::string a = sim(command);
        if (a.compare(0, 2, "OK") == 0)
            return true;
        return fail("phone-sim \"" + command + "\": " + a);
    }

    std::string random_bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(rng_() & 0xff);
        return s;
    }

    // Random bytes for command mode: never a keyword that starts an exchange or a call.
    std::string command_junk(size_t n) {
        std::string s = random_bytes(n);
        for (char& c : s)
            if (c == 'A' || c == 'a' || c == '+')
                c = '.';
        return s;
    }

    size_t pick(size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng_);
    }

    // ---- the steps ----

    bool devmgr_command() {
        struct Row {
            const char* command;
            const char* reply; // exact, or nullptr: ends in OK or ERROR
        };
        static const Row rows[] = {
            {"ATZ\r", "\r\nOK\r\n"},        {"AT+GMM\r", "AT+GMM\rQM-V5200\r\nOK\r\n"},
            {"AT+SWVER\r", nullptr},        {"AT+HIDSWVER\r", nullptr},
            {"AT+IMEINUM\r", nullptr},      {"AT+DEVCONINFO\r", nullptr},
            {"AT+BATGETLEVEL?\r", nullptr}, {"AT+PRODUCTCODE\r", nullptr},
            {"AT+SUPPORTQRX\r", nullptr},   {"AT+APPLIST\r", nullptr},
            {"AT+FOTALOC?\r", nullptr},     {"AT+FOTAREADY?\r", nullptr},
        };
        const Row& r = rows[pick(0, std::size(rows) - 1)];
        if (r.reply)
            return expect_reply(r.command, r.reply);
        std::string got = at(r.command);
        if (got.size() >= 6 && (got.compare(got.size() - 6, 6, kOk) == 0 ||
                                got.find("\r\nERROR\r\n") != std::string::npos))
            return true;
        return fail("\"" + printable(r.command) + "\" answered \"" + printable(got) + "\"");
    }

    bool random_chunk() {
        std::string junk = command_junk(pick(1, 4096));
        if (!pc.send(junk))
            return fail("a random chunk could not be written to the port");
        // The modem takes junk for a command line: end it, then a command of the modem's own
        // marks the end of what the modem answers (it answers in order).
        if (!pc.send("\r") || !pc.send("AT+CSQ\r"))
            return fail("a line end could not be written to the port");
        // (The echo of the command may come before the junk line's ERROR.)
        std::string answers = pc.read_until({"\r\n+CSQ: 23,99\r\n\r\nOK\r\n"});
        if (answers.find("\r\n+CSQ: 23,99\r\n\r\nOK\r\n") == std::string::npos)
            return fail("after a random chunk the modem's answer to AT+CSQ never came; the end "
                        "of what came: \"" +
                        printable(answers.substr(answers.size() > 200 ? answers.size() - 200 : 0)) +
                        "\"");
        return true;
    }

    bool call(int ending) {
        size_t connected = log_count("Recived Connected Event");
        size_t ended = log_count("Path is set to DEFAULE");
        size_t bound = phone.count("/radio.log", "client connected");
        if (!expect_reply("ATDT*99#\r", "ATDT*99#\r\r\nCONNECT\r\n") || !report_call(1))
            return false;
        if (!wait_log("Recived Connected Event", connected + 1, "the call was never reported"))
            return false;
        if (!sim_ok("modem-reset-stats") || !sim_ok("modem-data sink"))
            return false;
        // PC -> modem, byte for byte.
        std::string up = random_bytes(pick(1, 65536));
        up_sent_ += up.size();
        if (!pc.send(up))
            return fail("call data could not be written to the port");
        eventually([&] { return field(sim("modem-stats"), "rx") == std::to_string(up.size()); });
        std::string stats = sim("modem-stats");
        size_t rx = std::strtoull(field(stats, "rx").c_str(), nullptr, 10);
        up_relayed_ += rx < up.size() ? rx : up.size();
        if (rx != up.size()) {
            up_lost_ += rx < up.size() ? up.size() - rx : 0;
            return fail("the modem got " + std::to_string(rx) + " of " + std::to_string(up.size()) +
                        " bytes of call data");
        }
        char hash[32];
        std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a(up));
        if (field(stats, "rx-fnv") != hash)
            return fail("the call data reached the modem changed");
        // modem -> PC, byte for byte.
        size_t down = pick(1, 65536);
        down_sent_ += down;
        if (!sim_ok("modem-send-pattern " + std::to_string(down)))
            return false;
        std::string got = pc.read_exactly(down);
        down_relayed_ += got.size();
        if (got.size() != down) {
            down_lost_ += down - got.size();
            return fail("the PC got " + std::to_string(got.size()) + " of " + std::to_string(down) +
                        " bytes from the modem");
        }
        if (got != pattern(down))
            return fail("the modem's data reached the PC changed");
        if (!sim_ok("modem-data echo"))
            return false;
        switch (ending) {
        case 0: { // the PC hangs up
            if (!expect_reply("+++", kOk))
                return false;
            // The radio reports the end at once, while the monitor may still be finishing the
            // chunk that held ATH.
            if (!expect_reply("ATH\r", "ATH\r\r\nOK\r\n") || !report_call(0))
                return false;
            return call_over(ended);
        }
        case 1: { // the network ends the call
            if (!sim_ok("modem-hangup"))
                return false;
            std::string nc = pc.read_until({"\r\nNO CARRIER\r\n"});
            if (nc != "\r\nNO CARRIER\r\n")
                return fail("the network's hang-up reached the PC as \"" + printable(nc) + "\"");
            if (!report_call(0))
                return false;
            return call_over(ended);
        }
        default: { // the radio daemon drops during the call, then the network ends it
            if (!sim_ok("radio-drop") || !sim_ok("modem-hangup"))
                return false;
            std::string nc = pc.read_until({"\r\nNO CARRIER\r\n"});
            if (nc != "\r\nNO CARRIER\r\n")
                return fail("the network's hang-up reached the PC as \"" + printable(nc) + "\"");
            if (!phone.wait_for("/radio.log", "client connected", bound + 1))
                return fail("the daemon never bound to the radio again after it dropped in a "
                            "call");
            return true;
        }
        }
    }

    // The radio's report of the call's end has reached the daemon, whose first step puts the path
    // back (the report comes on the radio's own connection, not through the PC's port, so the
    // PC's next command must not overtake it). `ended` is the count of those resets before the
    // call.
    bool call_over(size_t ended) {
        return wait_log("Path is set to DEFAULE", ended + 1,
                        "the end of the call never put the path back to the default");
    }

    bool cable() {
        size_t launched = log_count("USB monitor thread launched");
        size_t hung = log_count("read length is zero") + log_count("read length is less then zero");
        if (!sim_ok("usb-unplug"))
            return false;
        pc.close();
        if (!eventually([&] {
                return log_count("read length is zero") +
                           log_count("read length is less then zero") >
                       hung;
            }))
            return fail("the cable pull never ended the USB monitor");
        if (!sim_ok("usb-plug") || !reopen_pc())
            return fail("the cable could not be plugged in again");
        if (!ready(launched + 1))
            return fail("the port was not opened again after the cable came back");
        return true;
    }

    bool usb_switch() {
        size_t launched = log_count("USB monitor thread launched");
        size_t left = log_count("read from pipe so we will exit");
        if (!sim_ok("switch MODEM"))
            return false;
        if (!wait_log("read from pipe so we will exit", left + 1,
                      "the switch to the modem side never ended the USB monitor"))
            return false;
        if (!sim_ok("switch PDA"))
            return false;
        if (!ready(launched + 1))
            return fail("the port was not opened again after the switch back to PDA");
        return true;
    }

    bool modem_end_of_data() {
        size_t ended = log_count("Terminating modem monitoring thread");
        if (!sim_ok("modem-eod"))
            return false;
        if (!wait_log("Terminating modem monitoring thread", ended + 1,
                      "the modem's end of data never ended the modem reader"))
            return false;
        return expect_reply("AT+CSQ\r", "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
    }

    bool radio_drop() {
        size_t bound = phone.count("/radio.log", "client connected");
        if (!sim_ok("radio-drop"))
            return false;
        if (!phone.wait_for("/radio.log", "client connected", bound + 1))
            return fail("the daemon never bound to the radio again after it dropped");
        return true;
    }

    bool pcsync(int ending) {
        size_t peer_connected = phone.count("/hubzynex.log", "connected");
        size_t accepting = log_count("Waiting for connection request");
        size_t established = log_count("connection established!");
        if (!pc.send("AT+SYNCML=ZYNEXSTART\r"))
            return fail("the start command could not be written");
        if (!phone.wait_for("/hubzynex.log", "connected", peer_connected + 1))
            return fail("the PC-sync peer never connected");
        if (!wait_log("connection established!", established + 1,
                      "the daemon never took the peer's connection"))
            return false;
        std::string sent;
        for (size_t i = pick(1, 4); i > 0; --i) {
            // The peer sends every chunk back; a chunk that is a control packet would end the
            // exchange, so none is one.
            std::string chunk = random_bytes(pick(4, 4096));
            sent += chunk;
            if (!pc.send(chunk))
                return fail("PC-sync data could not be written to the port");
        }
        sync_sent_ += sent.size();
        std::string back = pc.read_exactly(sent.size());
        sync_relayed_ += back.size();
        if (back.size() != sent.size()) {
            sync_lost_ += sent.size() - back.size();
            return fail("the PC got " + std::to_string(back.size()) + " of " +
                        std::to_string(sent.size()) + " PC-sync bytes back");
        }
        if (back != sent)
            return fail("PC-sync data came back changed");
        if (ending == 0) { // the PC ends the exchange
            size_t closed = log_count("hubzynex client socket closeing");
            if (!pc.send(std::string("\x81\x00\x03", 3)))
                return fail("the disconnect request could not be written");
            std::string answer = pc.read_exactly(3);
            if (answer != std::string("\xa0\x00\x03", 3))
                return fail("the disconnect request was answered \"" + printable(answer) + "\"");
            // The exchange has ended by the time its answer reaches the PC: the next step may
            // start another at once.
            return wait_log("hubzynex client socket closeing", closed + 1,
                            "the peer's answer never ended the exchange");
        }
        // The peer goes away and comes back.
        size_t closed = log_count("Connection with pc-sync closed");
        if (!sim_ok("hubzynex-stop"))
            return false;
        // The end signals the peer process it finds with SIGUSR2: a new peer that came up
        // before the end is over could get that signal before it has set up its handlers.
        if (!wait_log("Connection with pc-sync closed", closed + 1,
                      "the daemon never saw the peer go") ||
            !pcsync_over(accepting))
            return false;
        // The new peer is there once it has set up its signals (the daemon's SIGUSR1 would end
        // it before that).
        size_t started = phone.count("/hubzynex.log", "started");
        if (!sim_ok("hubzynex-start"))
            return false;
        if (!phone.wait_for("/hubzynex.log", "started", started + 1))
            return fail("the PC-sync peer never started again");
        return true;
    }

    // The daemon has finished ending the exchange: its PC-sync monitor waits for the next
    // connection (`accepting` is the count of those waits before the exchange began).
    bool pcsync_over(size_t accepting) {
        return wait_log("Waiting for connection request", accepting + 1,
                        "the PC-sync monitor never came back to wait for the peer");
    }

    bool usr1() {
        std::string a = sim("daemon-signal USR1");
        return a == "OK sent USR1" ? true : fail("SIGUSR1: " + a);
    }

    // ---- the run ----

    // The daemon is the process it was, and answers ATZ itself (not the modem: not in a call).
    bool alive(pid_t pid) {
        pid_t now = phone.daemon_pid();
        if (now != pid) {
            ++crashes_;
            return fail("the daemon ended (pid " + std::to_string(pid) + ", now " +
                        std::to_string(now) + "): " + phone.read("/portmuxd.out"));
        }
        return expect_reply("ATZ\r", kOk);
    }

    void report(const Health& start, const Health& end, bool atz) {
        std::printf("soak: seed %s, %zu steps in %lld s\n", seed_.c_str(), steps_,
                    now_s() - started_);
        for (const auto& [name, n] : done_)
            std::printf("soak:   %-16s %zu\n", name.c_str(), n);
        std::printf("soak: bytes relayed PC->modem %zu of %zu (lost %zu), modem->PC %zu of %zu "
                    "(lost %zu), PC-sync %zu of %zu (lost %zu)\n",
                    up_relayed_, up_sent_, up_lost_, down_relayed_, down_sent_, down_lost_,
                    sync_relayed_, sync_sent_, sync_lost_);
        std::printf("soak: descriptors %d -> %d, threads %d -> %d, resident memory %ld kB -> "
                    "%ld kB\n",
                    start.fds, end.fds, start.threads, end.threads, start.rss, end.rss);
        std::printf("soak: crashes %zu, sanitizer reports %zu, ATZ answered at the end: %s\n",
                    crashes_, reports_, atz ? "yes" : "no");
        std::printf("soak: verdict: %s\n", verdict_.empty() ? "pass" : verdict_.c_str());
        std::fflush(stdout);
    }

    bool auto_events_ = false;
    std::mt19937_64 rng_;
    std::string seed_;
    std::string verdict_;
    std::map<std::string, size_t> done_;
    size_t steps_ = 0;
    long long started_ = 0;
    size_t up_sent_ = 0, up_relayed_ = 0, up_lost_ = 0;
    size_t down_sent_ = 0, down_relayed_ = 0, down_lost_ = 0;
    size_t sync_sent_ = 0, sync_relayed_ = 0, sync_lost_ = 0;
    size_t crashes_ = 0, reports_ = 0;
};

TEST_F(Soak, SeededMixLeavesTheDaemonWhole) {
    ASSERT_TRUE(ready());
    ASSERT_TRUE(phone.wait_for("/radio.log", "client connected"));
    seed_ = env_or("SOAK_SEED", "1");
    rng_.seed(std::strtoull(seed_.c_str(), nullptr, 10));
    const size_t max_steps = std::strtoull(env_or("SOAK_OPS", "0").c_str(), nullptr, 10);
    const long long seconds = std::atoll(env_or("SOAK_SECONDS", "25").c_str());
    std::set<std::string> skip;
    {
        std::istringstream in(env_or("SOAK_SKIP", ""));
        std::string name;
        while (std::getline(in, name, ','))
            if (!name.empty())
                skip.insert(name);
    }

    // Start and end in the same state: the modem channel open, no call, no exchange.
    ASSERT_EQ(at("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
    ASSERT_EQ(at("ATZ\r"), kOk);
    const pid_t pid = phone.daemon_pid();
    ASSERT_GT(pid, 0);
    const Health start = health(pid);

    struct Step {
        const char* name;
        int weight;
        std::function<bool()> run;
    };
    const std::vector<Step> steps = {
        {"devmgr", 6, [&] { return devmgr_command(); }},
        {"random-chunk", 4, [&] { return random_chunk(); }},
        {"call-pc-hangup", 2, [&] { return call(0); }},
        {"call-net-hangup", 2, [&] { return call(1); }},
        {"call-radio-drop", 1, [&] { return call(2); }},
        {"cable", 2, [&] { return cable(); }},
        {"usb-switch", 2, [&] { return usb_switch(); }},
        {"modem-eod", 2, [&] { return modem_end_of_data(); }},
        {"radio-drop", 1, [&] { return radio_drop(); }},
        {"pcsync-pc-ends", 2, [&] { return pcsync(0); }},
        {"pcsync-peer-goes", 1, [&] { return pcsync(1); }},
        {"sigusr1", 1, [&] { return usr1(); }},
    };
    std::vector<const Step*> mix;
    for (const Step& s : steps)
        if (!skip.count(s.name))
            for (int i = 0; i < s.weight; ++i)
                mix.push_back(&s);
    ASSERT_FALSE(mix.empty());

    started_ = now_s();
    while ((max_steps == 0 || steps_ < max_steps) && now_s() - started_ < seconds) {
        const Step& s = *mix[pick(0, mix.size() - 1)];
        bool ok = s.run();
        ++steps_;
        if (!ok || !alive(pid)) {
            verdict_ = "step " + std::to_string(steps_) + " (" + s.name + "): " + verdict_;
            break;
        }
        ++done_[s.name];
    }

    // The end: the same state as the start, then the daemon's health.
    bool atz = false;
    Health end;
    if (phone.daemon_pid() == pid) {
        if (verdict_.empty() && at("AT+CSQ\r") != "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n")
            fail("AT+CSQ was not answered by the modem at the end");
        atz = at("ATZ\r") == kOk;
        // Threads and descriptors that are on their way out are given the time to go.
        eventually([&] {
            Health h = health(pid);
            return h.fds == start.fds && h.threads == start.threads;
        });
        end = health(pid);
    } else {
        ++crashes_;
    }
    reports_ = sanitizer_reports(phone.read("/portmuxd.out"));
    report(start, end, atz);

    EXPECT_EQ(verdict_, "");
    EXPECT_EQ(up_lost_ + down_lost_ + sync_lost_, 0u);
    EXPECT_EQ(crashes_, 0u);
    EXPECT_EQ(reports_, 0u) << phone.read("/portmuxd.out");
    EXPECT_TRUE(atz);
    EXPECT_EQ(end.fds, start.fds);
    EXPECT_EQ(end.threads, start.threads);
}

} // namespace
