// The modem processor on the far side of the daemon's modem channel: a Unix datagram socket
// bound at "/dev/svnet0/modem" in the sandbox, answering the datagrams that come from
// "/dev/svnet0/daemon".
//
// Command state: bytes are gathered into lines ending in CR and echoed (ATE0/ATE1); each line
// goes to the command interpreter (modem_at.h), whose table is the built-in one extended by the
// sandbox's modem/at-table.txt. A dial ("ATD...") answers CONNECT and starts a call. An answer
// that an override delays holds back the lines behind it, as a modem works one line at a time.
// Call state: every datagram is call data. In "echo" data mode it is sent straight back; in
// "sink" mode it is only counted. Either way the modem keeps a count and an FNV-1a hash of the
// call's received data. "+++" alone (one datagram, or datagrams of only "+") leaves the call for
// the command state ("\r\nOK\r\n"); there "ATH" ends the call ("\r\nOK\r\n") and "ATO" goes
// back into it.
// With auto-events on, the radio reports the call: event 11004 [1] on CONNECT and [0] when the
// call ends.
//
// Datagrams to the daemon go out on a thread of their own with blocking sends, so that a
// daemon that is slow to read only slows that thread, never the simulator's event loop.
#pragma once

#include "event_loop.h"
#include "modem_at.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace phonesim {

class Sandbox;
class Journal;
class Radio;

class Modem : private AtHost {
public:
    Modem(Sandbox& sandbox, Journal& journal, Radio& radio)
        : sandbox_(sandbox), journal_(journal), radio_(radio), at_(*this) {}
    ~Modem() { stop(); }

    bool start(std::string* err);
    void stop();
    void watches(WatchList& list);

    // Towards the daemon.
    void send(std::string bytes);
    void send_pattern(uint64_t count, size_t chunk);
    void send_end_of_data();
    // The network ends the call: "\r\nNO CARRIER\r\n". Also a call that only the radio
    // reported (`event dun 1`): NO CARRIER, and the call-ended event with auto-events.
    bool hang_up();
    // The PC dropped its end of the cable (DTR off). As &D says: 0 nothing, 1 the call's data
    // stops and the modem is in command state ("OK"), 2 the call ends (NO CARRIER).
    void dtr_dropped();

    // What the call's data meets: "echo" (sent back), "sink" (only counted), "pty" (a pty whose
    // other end is ROOT/modem-data, for a peer such as a PPP server; it stays over calls), or
    // "command" (the data_command run with `sh -c` for each call, its standard input and
    // output the call's data; the call ends when it exits).
    bool set_data_mode(const std::string& mode);
    void set_data_command(std::string command) { data_command_ = std::move(command); }
    const std::string& data_command() const { return data_command_; }
    void set_echo(bool on) { at_.set_echo(on); }
    AtInterpreter& interpreter() { return at_; }
    // Adds the rows of a table file; false with *err when a line is wrong.
    bool load_table(const std::string& path, std::string* err);
    void set_auto_events(bool on) { auto_events_ = on; }
    bool auto_events() const { return auto_events_; }
    std::string stats() const;
    void reset_stats();
    bool in_call() const { return in_call_; }
    // What the radio last told the daemon about a dial-up call (event 11004), by the modem's
    // own events or by `event dun`: while on, the daemon passes every command to the modem.
    void note_dun(bool on) { dun_reported_ = on; }
    bool dun_reported() const { return dun_reported_; }

private:
    struct Job {
        enum Kind { Bytes, Pattern, EndOfData } kind;
        std::string bytes;
        uint64_t count = 0;
        size_t chunk = 0;
    };
    void on_readable();
    void on_datagram(const char* data, size_t len);
    void command_bytes(const char* data, size_t len);
    void call_data(const char* data, size_t len);
    void command_line(const std::string& line);
    void end_call(const std::string& reply);
    void answer(const AtInterpreter::Answer& a);
    void on_timer();
    void arm_timer();

    // What the interpreter asks of the phone.
    bool value(const std::string& name, std::string* out) override;
    bool dial(const std::string& number) override;
    void hang_up_by_command() override;
    bool online() override;
    std::vector<Contact> phonebook() override;
    int phonebook_size() override;
    std::vector<Message> messages() override;
    void tx_main();
    bool tx_datagram(const char* data, size_t len);

    Sandbox& sandbox_;
    Journal& journal_;
    Radio& radio_;
    int fd_ = -1;
    std::string daemon_addr_;

    // Event-loop state.
    AtInterpreter at_;
    std::string line_;
    struct Due {
        long long at_ms;
        AtInterpreter::Answer answer;
    };
    std::deque<Due> due_; // answers an override delays, in order
    std::string held_;    // bytes that came while an answer was due
    int timer_fd_ = -1;
    size_t escape_run_ = 0;
    bool dun_reported_ = false; // "+" of an escape so far
    bool sink_ = false;
    std::string data_mode_ = "echo", data_command_;
    int data_fd_ = -1;     // the pty's master, or the command's socket
    int data_slave_ = -1;  // the pty's slave, held so that the peer may come and go
    pid_t data_pid_ = -1;  // the command of this call
    std::string data_out_; // call data the peer has not taken yet
    void start_peer();
    void stop_peer();
    void on_peer_readable();
    void on_peer_writable();
    bool auto_events_ = true;
    bool in_call_ = false;     // a call exists
    bool call_online_ = false; // and its data flows (not escaped to the command state)
    uint64_t call_rx_ = 0, call_rx_hash_ = 0, datagrams_rx_ = 0, commands_ = 0;

    // Transmit thread.
    std::thread tx_;
    mutable std::mutex tx_lock_;
    std::condition_variable tx_cv_;
    std::deque<Job> jobs_;
    bool tx_stop_ = false;
    std::atomic<uint64_t> tx_bytes_{0}, tx_dropped_{0}, tx_pending_{0};
};

} // namespace phonesim
