// The USB cable: a pty whose slave is the phone's "/dev/ttyGS0", relayed to a second pty whose
// slave is the PC's end of the cable (what a user opens with a terminal program).
//
//   daemon <-> slave A | master A  <-relay->  master B | slave B <-> PC program
//
// The simulator keeps its own descriptor on both slaves, so that a side with nobody on it
// neither hangs up the relay nor loses what it was sent; bytes wait until the other end reads
// (flow control, as on the wire). Pulling the cable closes both ptys: the daemon's port and the
// PC's port are hung up; plugging it in makes new ones at the same symlinks.
#pragma once

#include "event_loop.h"

#include <cstdint>
#include <string>

namespace phonesim {

class Sandbox;
class Journal;

class UsbCable {
public:
    UsbCable(Sandbox& sandbox, Journal& journal) : sandbox_(sandbox), journal_(journal) {}
    ~UsbCable() { unplug(); }

    bool plug(std::string* err);
    void unplug();
    bool plugged() const { return master_a_ >= 0; }
    // The PC side's device path ("/dev/pts/N") and the stable symlink to it.
    const std::string& pc_device() const { return pc_device_; }
    std::string pc_link() const;
    uint64_t to_phone_bytes() const { return to_phone_; }
    uint64_t to_pc_bytes() const { return to_pc_; }

    void watches(WatchList& list);

private:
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
};

} // namespace phonesim
