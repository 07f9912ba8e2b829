// The phone around the daemon: sandbox, USB cable, modem, radio daemon, the daemon and the
// PC-sync peer as children, and the phone restarts the daemon asks for.
//
// A restart with the reason "download" brings the phone back in download mode: the cable's
// serial port goes away (the phone enumerates anew), and the download-mode program runs as a
// child, publishing its port in the serial-port map ROOT/SERIALCOMM (and in a Wine prefix when
// asked) and keeping what it receives under ROOT/download. When its session with the PC ends
// (or `download-leave`), the phone restarts normally: the cable's port is back and the daemon
// starts again.
#pragma once

#include "children.h"
#include "event_loop.h"
#include "modem.h"
#include "options.h"
#include "radio.h"
#include "sandbox.h"
#include "sim_util.h"
#include "usb_cable.h"

#include <string>

namespace phonesim {

// Where the control panel listens, in the sandbox root.
inline constexpr char kControlSocket[] = "/phonesim.ctl";

// What the simulator's loop serves besides the phone itself: its control panel. It is opened
// once the phone's parts are up and before its processes start, and closed after the processes
// have stopped and before the parts are taken down.
class Panel {
public:
    virtual ~Panel() = default;
    virtual bool open(std::string* err) = 0;
    virtual void close() = 0;
    // After the phone's own descriptors.
    virtual void watches(WatchList& list) = 0;
    // Once every round of the loop, after the phone's own housekeeping.
    virtual void periodic() = 0;
};

// SIGINT, SIGTERM and SIGHUP then end the simulator's loop; SIGPIPE is ignored. False when the
// signals cannot be caught.
bool catch_stop_signals();

class Simulator {
public:
    explicit Simulator(Options opt);

    // Builds the phone, serves it and the panel until `quit` or a stop signal, then takes it
    // all down. 0; 1 when the phone could not be built (the reason went to standard error).
    int run(Panel& panel);
    void quit() { quit_ = true; }

    const Options& options() const { return opt_; }
    // The phone's parts, as the control commands reach them.
    Sandbox& sandbox() { return sandbox_; }
    UsbCable& cable() { return cable_; }
    Radio& radio() { return radio_; }
    Modem& modem() { return modem_; }
    Child& daemon() { return daemon_; }
    Child& hubzynex() { return hubzynex_; }
    Child& download() { return download_; }
    bool in_download_mode() const { return download_mode_; }
    // Ends download mode now (the phone restarts normally); false when not in it.
    bool leave_download_mode();
    Journal& journal() { return sim_journal_; }
    Journal& usb_journal() { return usb_journal_; }
    Journal& modem_journal() { return modem_journal_; }
    // Phone restarts so far (each one started the daemon again).
    unsigned restarts() const { return restarts_; }

    bool start_daemon(std::string* err);
    bool start_hubzynex(std::string* err);

private:
    bool setup(Panel& panel, std::string* err);
    void shutdown(Panel& panel);
    void periodic();
    void check_reboot_requests();
    bool enter_download_mode(std::string* err);
    void boot_normally();
    void wait_until_hubzynex_listens();
    void print_banner();

    Options opt_;
    Sandbox sandbox_;
    Journal sim_journal_, usb_journal_, radio_journal_, modem_journal_;
    UsbCable cable_;
    Radio radio_;
    Modem modem_;
    Child daemon_, hubzynex_, download_;
    bool download_mode_ = false;
    bool quit_ = false;
    size_t reboot_offset_ = 0;
    bool restart_pending_ = false;
    long long restart_deadline_ = 0;
    unsigned restarts_ = 0;
    std::string last_restart_reason_;
};

} // namespace phonesim
