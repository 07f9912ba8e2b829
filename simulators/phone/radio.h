// The phone's radio interface daemon, as far as the daemon's radio client library sees it: a
// SOCK_SEQPACKET server at "/dev/socket/rild-sim" in the sandbox speaking the library's wire
// format (see the banner of the library source).
//
// Every OEM request is decoded into one journal line (the radio journal file and stdout):
//     oem broadcast "broadcast -a android.net.action.DUN_CONNECTED"
//     oem usb-status 1
//     oem unknown 0x12/0x34 <hex of the whole request>
//     oem malformed <hex of the whole request>      (length field does not match)
// and connections as "client connected pid=N", "client refused pid=N", "client gone".
// Unsolicited events go to every connected client and are journalled as "event 11004 [1]".
#pragma once

#include "event_loop.h"

#include <cstdint>
#include <string>
#include <vector>

namespace phonesim {

class Sandbox;
class Journal;

class Radio {
public:
    Radio(Sandbox& sandbox, Journal& journal) : sandbox_(sandbox), journal_(journal) {}
    ~Radio() { stop(); }

    bool start(std::string* err);
    void stop();
    bool listening() const { return listen_fd_ >= 0; }
    void watches(WatchList& list);

    // Number of clients the event went to.
    int send_event(uint32_t id, const std::vector<int32_t>& ints);
    void set_refuse(bool on) { refuse_ = on; }
    bool refusing() const { return refuse_; }
    void drop_clients();
    int clients() const;
    uint64_t requests() const { return requests_; }

    // Decodes one OEM request into its journal form (without the "oem " prefix).
    static std::string decode(const std::string& req);

private:
    struct Client {
        int fd;
        bool welcomed;
    };
    void on_accept();
    void on_client(size_t index);

    Sandbox& sandbox_;
    Journal& journal_;
    int listen_fd_ = -1;
    std::vector<Client> clients_;
    bool refuse_ = false;
    uint64_t requests_ = 0;
};

} // namespace phonesim
