// The phone: building it in its sandbox, its processes and their restarts, the loop that serves
// it, and taking it down again.
#include "simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Runs the simulated phone from start to end in one thread. run() has setup() build the sandbox,
// parts and child processes, then loops: it collects watches from the parts and the panel, polls
// them, calls back the ready ones and lets periodic() look after the children. Restarts are
// carried by state instead of direct calls: check_reboot_requests() notes a request from a file in
// the sandbox, and a later step of periodic() acts on it, either by starting the daemon again or
// by entering download mode. Stop signals reach the same loop through a pipe, and shutdown() also
// takes down a phone that was only partly built.
extern char** environ;

namespace phonesim {
namespace {

// A signal handler gets no context argument, so the pipe must be global. Until
// catch_stop_signals() has run, the read end is -1, which poll() ignores.
int g_signal_pipe[2] = {-1, -1};

// Only write(2) is called here, as little else is allowed in a signal handler. The real work
// happens when run() reads the byte.
void on_signal(int sig) {
    char c = static_cast<char>(sig);
    ssize_t ignored = ::write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

} // namespace

bool catch_stop_signals() {
    // Non-blocking matters at both ends: the handler must not hang on a full pipe, nor the loop on
    // an empty one. Close-on-exec keeps the children from inheriting it.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

// The parts are handed references to the sandbox, the journals and, for the modem, the radio.
// Members are built in the order the class declares them, so those must stay declared before the
// parts that use them.
Simulator::Simulator(Options opt)
    : opt_(std::move(opt)), cable_(sandbox_, usb_journal_), radio_(sandbox_, radio_journal_),
      modem_(sandbox_, modem_journal_, radio_), daemon_("portmuxd", sim_journal_),
      hubzynex_("hubzynex", sim_journal_), download_("download-sim", sim_journal_) {
    cable_.on_pc_closed([this] { modem_.dtr_dropped(); });
}

// The daemon's settings travel in its environment. Inherited PORTMUXD_ variables (the prefix is 9
// characters) are dropped first, so a PORTMUXD_LOG set in the user's shell cannot compete with the
// one added below, while PATH and the rest pass through.
bool Simulator::start_daemon(std::string* err) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PORTMUXD_", 9) != 0)
            env.emplace_back(*e);
    env.push_back("PORTMUXD_ROOT=" + sandbox_.root());
    env.push_back("PORTMUXD_LOG=" + sandbox_.path("/portmuxd.log"));
    env.push_back("PORTMUXD_TIME_SCALE=" + opt_.time_scale);
    // As root the daemon drops to the phone's system user (1000) itself; for another owner it
    // is started as that user, as when the simulator runs without root.
    bool as_owner = opt_.sandbox.owner_uid >= 0;
    return daemon_.start(opt_.daemon, {}, env, as_owner, sandbox_, sandbox_.path("/portmuxd.out"),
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

// Stops at the first failure and undoes nothing itself; run() then calls shutdown() and the
// sandbox cleanup. The sandbox comes first because the journals and the parts live in it.
bool Simulator::setup(Panel& panel, std::string* err) {
    if (!sandbox_.create(opt_.sandbox, err))
        return false;
    sim_journal_.open(sandbox_.path("/phonesim.log"), !opt_.quiet);
    // The same file as the line above, through a second descriptor: cable messages and general
    // ones share one journal.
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
    modem_.set_data_command(opt_.modem_data_command);
    modem_.set_data_mode(opt_.modem_data);
    modem_.set_echo(opt_.modem_echo);
    modem_.set_auto_events(opt_.auto_events);
    // Opened before the cable is plugged in, so the trace can hold the first bytes that cross it.
    if (!opt_.trace.empty() && !cable_.open_trace(opt_.trace, err))
        return false;
    if (!opt_.unplugged && !cable_.plug(err))
        return false;

    if (!panel.open(err))
        return false;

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
    // Polls the peer's log for the word "started" every 10 ms. Running out of tries is no error:
    // the daemon is then started anyway.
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
         sandbox_.path(kControlSocket) + ")\n";
    b += "phone-sim: journals: " + r + "/{phonesim,radio,modem}.log, daemon log " + r +
         "/portmuxd.log\n";
    b += "phone-sim: ready\n";
    // Written straight to descriptor 1, past stdio's buffer, so a program reading this output
    // through a pipe gets the "ready" line at once.
    write_all(1, b.data(), b.size());
}

void Simulator::check_reboot_requests() {
    std::string text;
    // The file is read whole, and reboot_offset_ marks how much has been handled. Nothing is taken
    // out of the file, so the offset must not go back, or old requests would run again.
    if (!read_file(sandbox_.path("/reboot-requests"), &text) || text.size() <= reboot_offset_)
        return;
    size_t nl;
    // Only lines ended by a line feed count. With "download\nfoo" and offset 0, the reason becomes
    // "download" and the offset 9; "foo" waits until its line feed has been written.
    while ((nl = text.find('\n', reboot_offset_)) != std::string::npos) {
        last_restart_reason_ = text.substr(reboot_offset_, nl - reboot_offset_);
        reboot_offset_ = nl + 1;
        sim_journal_.line("phone",
                          "restart requested, reason \"" + escape(last_restart_reason_) + "\"");
        // Further requests before the restart replace the reason but do not move the deadline, so
        // a stream of requests cannot put the restart off. The daemon gets two seconds from the
        // first one to end by itself.
        if (!restart_pending_) {
            restart_pending_ = true;
            restart_deadline_ = now_ms() + 2000;
        }
    }
}

// Swaps the cable for the download program. On failure the cable is plugged in again, so the
// caller can go on with an ordinary restart.
bool Simulator::enter_download_mode(std::string* err) {
    if (opt_.download_sim.empty()) {
        *err = "no download-mode program (--download-sim)";
        return false;
    }
    const std::string dir = sandbox_.path("/download");
    make_dirs(dir);
    make_dirs(sandbox_.path("/SERIALCOMM"));
    // The program is asked for a single session, since its end is what periodic() takes as the
    // sign to boot normally again.
    std::vector<std::string> args = {"--publish",
                                     "--com",
                                     std::to_string(opt_.download_com),
                                     "--map-dir",
                                     sandbox_.path("/SERIALCOMM"),
                                     "--out-dir",
                                     dir + "/received",
                                     "--log",
                                     dir + "/download.log",
                                     "--summary",
                                     dir + "/download.summary",
                                     "--sessions",
                                     "1",
                                     "--quiet"};
    make_dirs(dir + "/received");
    if (!opt_.download_pit.empty()) {
        args.push_back("--pit");
        args.push_back(opt_.download_pit);
    }
    if (!opt_.download_wine_prefix.empty()) {
        args.push_back("--wine-prefix");
        args.push_back(opt_.download_wine_prefix);
        args.push_back("--wine-reg");
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    // The old port goes away before the new one is published, so the PC does not see both at once.
    cable_.unplug();
    if (!download_.start(opt_.download_sim, args, env, false, sandbox_, dir + "/download-sim.out",
                         err)) {
        cable_.plug(err);
        return false;
    }
    download_mode_ = true;
    sim_journal_.line("phone", "in download mode: the download port is COM" +
                                   std::to_string(opt_.download_com) + " in " +
                                   sandbox_.path("/SERIALCOMM"));
    return true;
}

// Only stops the program. The flag stays set until periodic() finds the child gone, so a session
// that ends by itself and one ended by command take the same way back.
bool Simulator::leave_download_mode() {
    if (!download_mode_)
        return false;
    download_.stop(2000);
    return true;
}

// The cable goes in before the daemon starts, so that the daemon finds its port. Failures are only
// journaled, and the simulator keeps running.
void Simulator::boot_normally() {
    ++restarts_;
    std::string err;
    if (!cable_.plugged() && !cable_.plug(&err))
        sim_journal_.line("phone", err);
    if (!opt_.no_daemon && !start_daemon(&err))
        sim_journal_.line("phone", err);
}

// Runs after the poll in each round. Children are reaped first, so the decisions below see which
// of them have ended.
void Simulator::periodic() {
    bool daemon_ended = daemon_.reap();
    hubzynex_.reap();
    if (download_mode_ && (download_.reap() || !download_.running())) {
        download_mode_ = false;
        sim_journal_.line("phone", "download session over (download-sim " + download_.last_end() +
                                       "): restarting normally");
        boot_normally();
    }
    check_reboot_requests();
    // A restart waits for the daemon to end or for the deadline to pass. A daemon that ends
    // without having asked for a restart is not started again here.
    if (restart_pending_ && (daemon_ended || !daemon_.running() || now_ms() > restart_deadline_)) {
        if (daemon_.running())
            daemon_.stop(500); // it should have ended by itself after the request
        restart_pending_ = false;
        ++restarts_;
        std::string err;
        // The reason "download" has this effect only when the download_mode option is set;
        // otherwise it is an ordinary restart. On success the function returns early, leaving the
        // daemon down for the whole session.
        if (last_restart_reason_ == "download" && opt_.download_mode && !download_mode_) {
            if (enter_download_mode(&err))
                return;
            sim_journal_.line("phone", "cannot enter download mode: " + err);
        }
        sim_journal_.line("phone", "phone restarted (reason \"" + escape(last_restart_reason_) +
                                       "\"): starting the daemon again");
        if (!opt_.no_daemon && !start_daemon(&err))
            sim_journal_.line("phone", err);
    }
}

// The child processes go first, while the ports and sockets they use still exist. The modem stops
// before the radio, which it was given to work with. After a failed setup() this also runs on
// parts that were never started.
void Simulator::shutdown(Panel& panel) {
    download_.stop(2000);
    hubzynex_.stop(1000);
    daemon_.stop(2000);
    panel.close();
    cable_.unplug();
    modem_.stop();
    radio_.stop();
}

int Simulator::run(Panel& panel) {
    std::string err;
    if (!setup(panel, &err)) {
        std::fprintf(stderr, "phone-sim: %s\n", err.c_str());
        shutdown(panel);
        sandbox_.cleanup(opt_.keep);
        return 1;
    }
    print_banner();
    while (!quit_) {
        // Built anew each round, because descriptors come and go and the cable switches between
        // waiting for input and for output.
        WatchList w;
        cable_.watches(w);
        radio_.watches(w);
        modem_.watches(w);
        w.push_back({g_signal_pipe[0], POLLIN, [this](short) {
                         char c;
                         // The byte is the signal's number, so SIGTERM is journaled as "signal
                         // 15".
                         if (::read(g_signal_pipe[0], &c, 1) == 1) {
                             sim_journal_.line("phone-sim",
                                               "signal " + std::to_string(c) + ": stopping");
                             quit_ = true;
                         }
                     }});
        panel.watches(w);

        std::vector<pollfd> p(w.size());
        for (size_t i = 0; i < w.size(); ++i)
            p[i] = {w[i].fd, w[i].events, 0};
        // The 20 ms limit keeps periodic() running on an idle phone, as ended children and restart
        // requests wake no descriptor.
        int n = ::poll(p.data(), p.size(), 20);
        // A signal makes poll() return -1 with EINTR; the callbacks are skipped and the pipe is
        // found readable in the next round.
        if (n > 0) {
            // A callback may pull the cable, which closes descriptors that later entries still
            // name. unplug() raises loop_epoch, which ends this pass; events not yet served are
            // reported again by the next poll.
            unsigned epoch = loop_epoch;
            for (size_t i = 0; i < p.size() && !quit_ && epoch == loop_epoch; ++i)
                if (p[i].revents)
                    w[i].on_ready(p[i].revents);
        }
        periodic();
        panel.periodic();
    }
    shutdown(panel);
    sandbox_.cleanup(opt_.keep);
    return 0;
}

} // namespace phonesim
