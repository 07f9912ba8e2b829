// The USB cable: a pty whose slave is the phone's "/dev/ttyGS0", relayed to a second pty whose
// slave is the PC's end of the cable (what a user opens with a terminal program).
//
//   daemon <-> slave A | master A  <-relay->  master B | slave B <-> PC program
//
// The simulator keeps its own descriptor on both slaves, so that a side with nobody on it
// neither hangs up the relay nor loses what it was sent; bytes wait until the other end reads
// (flow control, as on the wire). Pulling the cable closes both ptys: the daemon's port and the
// PC's port are hung up; plugging it in makes new ones at the same symlinks.
//
// Whether a PC program holds its end open is followed from the opens and closes of the PC's
// pty (inotify on the device node): when the last program that opened it closes it, the cable
// reports it, as a USB serial gadget shows the host dropping DTR; what the phone sends then is
// lost until a program opens the PC's end again (before the first open it waits there). With a
// trace file, every byte both ways is written as a line "SECONDS DIRECTION BYTES": seconds since
// the trace began,
// ">" for what the PC sent and "<" for what it received, the bytes in escapes (\r \n \s \xNN).
#pragma once

#include "event_loop.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace phonesim {

class Sandbox;
class Journal;

class UsbCable {
public:
    UsbCable(Sandbox& sandbox, Journal& journal) : sandbox_(sandbox), journal_(journal) {}
    ~UsbCable();

    bool plug(std::string* err);
    void unplug();
    bool plugged() const { return master_a_ >= 0; }
    // The PC side's device path ("/dev/pts/N") and the stable symlink to it.
    const std::string& pc_device() const { return pc_device_; }
    std::string pc_link() const;
    uint64_t to_phone_bytes() const { return to_phone_; }
    uint64_t to_pc_bytes() const { return to_pc_; }

    void watches(WatchList& list);

    // Called when the PC's last program closed its end.
    void on_pc_closed(std::function<void()> f) { on_pc_closed_ = std::move(f); }
    // Programs that hold the PC's end open now (as far as the opens and closes show).
    int pc_openers() const { return pc_openers_; }
    bool open_trace(const std::string& path, std::string* err);

private:
    void on_pc_events();
    void trace(char direction, const char* data, size_t len);
    struct Pipe {
        int from = -1, to = -1;
        std::string pending; // read from `from`, not yet taken by `to`
        uint64_t* counter = nullptr;
    };
    void pump(Pipe& p, bool readable, bool writable);

    Sandbox& sandbox_;
    Journal& journal_;
    int master_a_ = -1, slave_a_ = -1, master_b_ = -1, slave_b_ = -1;
    std::string pc_device_;
    Pipe to_phone_pipe_, to_pc_pipe_;
    uint64_t to_phone_ = 0, to_pc_ = 0;
    int notify_fd_ = -1;
    int pc_openers_ = 0;
    bool pc_gone_ = false; // the PC closed its end: what comes for it is lost, as on a host
    std::function<void()> on_pc_closed_;
    FILE* trace_ = nullptr;
    long long trace_start_us_ = 0;
};

} // namespace phonesim
