// The phone in download mode: answers one host connection at a time and checks what the host
// sends against the protocol.
#pragma once

#include "channel.h"
#include "options.h"
#include "recorder.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dlsim {

class Device {
public:
    // `table` is the partition table served by a read-back (an uploaded table replaces it);
    // `dump` the data served by a dump read-back.
    Device(Options& options, Channel& channel, Recorder& rec, std::vector<uint8_t> table,
           std::vector<uint8_t> dump);

    // Serves one connection: from the first byte the host sends until it hangs up (or the
    // simulator vanishes or is stopped). Returns false when the channel is gone for good.
    bool ServeSession();

private:
    enum class Phase { None, PitUpload, PitUploaded, PitReadBack, Group, GroupFilled, Dump };
    enum class Outcome { Continue, EndSession, Gone };

    struct Request {
        uint32_t command = 0;
        uint32_t sub = 0;
        uint32_t word[256] = {}; // word[i] = bytes 4i..4i+3 of the request
    };

    // A row of the table of request kinds (see device.cpp).
    struct RequestKind;
    static const RequestKind kRequestKinds[];

    Outcome Handshake();
    Outcome HandleRequest(const uint8_t* raw);
    Outcome OutOfOrder(const Request& rq, const std::string& why);
    Outcome Reply(const Request& rq, uint32_t result, bool& accepted);
    Outcome Refuse(const Request& rq, const std::string& why);
    Outcome SendRaw(FaultTarget::Raw kind, const uint8_t* data, size_t n, const std::string& what);
    Outcome FromStatus(Channel::Status s);
    Fault* MatchFault(FaultTarget::Raw raw, uint32_t command, uint32_t sub);
    void CheckPadding(const Request& rq, const uint8_t* raw, int words);

    // One per request kind, in the table's order.
    Outcome OnInit(const Request& rq);
    Outcome OnInitTotal(const Request& rq);
    Outcome OnPitUploadOpen(const Request& rq);
    Outcome OnPitReadBackOpen(const Request& rq);
    Outcome OnPitUploadSize(const Request& rq);
    Outcome OnPitPart(const Request& rq);
    Outcome OnPitUploadEnd(const Request& rq);
    Outcome OnPitReadBackEnd(const Request& rq);
    Outcome OnGroupOpen(const Request& rq);
    Outcome OnDumpOpen(const Request& rq);
    Outcome OnGroupSize(const Request& rq);
    Outcome OnDumpPart(const Request& rq);
    Outcome OnGroupEnd(const Request& rq);
    Outcome OnDumpEnd(const Request& rq);
    Outcome OnEnd(const Request& rq);
    Outcome OnExtraEnd(const Request& rq);

    Outcome OnPitUploadData(uint32_t size);
    Outcome OnGroupData(uint32_t announced);
    void StoreGroup(const Request& rq);
    std::string PartitionFileName(uint32_t identifier) const;
    bool AppendStaged(const std::string& name, uint32_t length, bool truncate);
    Outcome SendPart(FaultTarget::Raw kind, const std::vector<uint8_t>* data, uint32_t size,
                     uint32_t index);
    void ResetSession();

    Options& opt_;
    Channel& ch_;
    Recorder& rec_;
    std::vector<uint8_t> table_;
    std::vector<uint8_t> dump_;

    // Per-session state.
    bool greeted_ = false;
    bool init0_ = false;
    bool init2_ = false;
    bool end0_ = false;
    bool end1_ = false;
    Phase phase_ = Phase::None;
    uint32_t pitUploadSize_ = 0;
    uint32_t readBackSize_ = 0;
    uint32_t nextPart_ = 0;
    uint32_t groupAnnounced_ = 0;
    uint32_t totalAnnounced_ = 0;
    uint64_t groupBytesSeen_ = 0;
    int stagingFd_ = -1;
    std::set<std::string> completed_; // destination files whose last group has arrived
    std::map<std::string, uint64_t> sizes_;
    unsigned directFiles_ = 0;
    bool transferStarted_ = false;
    uint32_t lastResult_ = 0; // result word as the host saw it in the last reply
    std::vector<uint8_t> pendingTable_;
    uint64_t sessionStoredBase_ = 0;
    double transferStartMs_ = 0;
};

} // namespace dlsim
