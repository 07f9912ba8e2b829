// The phone in download mode: the device side of every exchange, with the checks a strict
// device would make and the faults the command line asks for.
#include "device.h"

#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace dlsim {
namespace {

// Plays the device's side of a download session over a Channel. ServeSession waits for a host,
// checks its greeting, then reads fixed-size requests and gives them to HandleRequest, which finds
// the row in kRequestKinds and calls its handler. Handlers answer through Reply, SendRaw or
// Refuse; the first two apply the configured faults. Accepted answers move phase_ and the session
// flags, which decide what may come next. Protocol errors are recorded in rec_ and the session
// goes on; an Outcome other than Continue ends it. ResetSession then clears the session's state
// but keeps an uploaded table.
constexpr uint32_t kMaxTableUpload = 16u << 20;
// 268435456 bytes, or 2048 chunks of 131072. A group of exactly this size is still accepted.
constexpr uint32_t kMaxGroup = 256u << 20;

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut, not overrun. The format attribute on the declaration makes
// the compiler check the arguments against the format.
std::string Fmt(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string Kind(uint32_t command, uint32_t sub) {
    return Fmt("(%u,%u)", command, sub);
}

// The backslash is escaped as well, so an escape in the log cannot be confused with text the host
// sent: a line feed becomes \x0A and a backslash \x5C.
std::string Printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\')
            s += char(p[i]);
        else
            s += Fmt("\\x%02X", p[i]);
    }
    return s;
}

// Counts from an arbitrary start, so only differences between two calls mean anything.
double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// A name from a partition table becomes a file name inside the output directory only after
// everything that could leave the directory or hide the file is replaced.
std::string SafeFileName(const char* field, size_t size) {
    std::string s;
    // A name that fills its whole field has no terminating zero, so the size bounds the loop as
    // well.
    for (size_t i = 0; i < size && field[i]; ++i) {
        char c = field[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        s += ok ? c : '_';
    }
    // "../BOOT" has become ".._BOOT" by now and ends as "p_.._BOOT"; an empty name ends as "p_".
    if (s.empty() || s[0] == '.')
        s = "p_" + s;
    return s;
}

} // namespace

Device::Device(Options& options, Channel& channel, Recorder& rec, std::vector<uint8_t> table,
               std::vector<uint8_t> dump)
    : opt_(options), ch_(channel), rec_(rec), table_(std::move(table)), dump_(std::move(dump)) {}

// Logs the reason as well as mapping it, so it should be called once per event. A gap continues
// because callers deal with it themselves. A hang-up ends only this session, while a vanished or
// stopped channel ends the serving altogether.
Device::Outcome Device::FromStatus(Channel::Status s) {
    switch (s) {
    case Channel::Status::Ok:
    case Channel::Status::Gap:
        return Outcome::Continue;
    case Channel::Status::HungUp:
        rec_.Event("hangup");
        return Outcome::EndSession;
    case Channel::Status::Vanished:
        rec_.Event(Fmt("vanish after %llu bytes", (unsigned long long)ch_.Received()));
        rec_.vanished = true;
        return Outcome::Gone;
    case Channel::Status::Stopped:
        rec_.Event("stopped");
        return Outcome::Gone;
    }
    return Outcome::Gone;
}

// Every matching fault is counted, even after one was chosen, so the counters of later faults stay
// in step. With a fault for the 2nd match listed before one for all matches, the first request
// gets the second fault and the second request the first. The counts run on across sessions.
Fault* Device::MatchFault(FaultTarget::Raw raw, uint32_t command, uint32_t sub) {
    Fault* chosen = nullptr;
    for (auto& f : opt_.faults) {
        const FaultTarget& t = f.target;
        // Raw data is matched by its kind alone. For requests, a negative sub in the target
        // matches any sub of that command.
        bool match = raw != FaultTarget::Raw::None
                         ? t.raw == raw
                         : t.raw == FaultTarget::Raw::None && t.command == command &&
                               (t.sub < 0 || uint32_t(t.sub) == sub);
        if (!match)
            continue;
        ++f.seen;
        if (!chosen && (t.nth == 0 || t.nth == f.seen))
            chosen = &f;
    }
    return chosen;
}

void Device::CheckPadding(const Request& rq, const uint8_t* raw, int words) {
    // Command and sub take 8 bytes and each parameter 4, so with one parameter the padding starts
    // at offset 12. Only the first nonzero byte is reported.
    for (size_t i = 8 + 4 * size_t(words); i < kRequestSize; ++i) {
        if (raw[i] != 0) {
            rec_.Violation(Fmt("%s: nonzero padding byte 0x%02X at offset %zu",
                               Kind(rq.command, rq.sub).c_str(), raw[i], i));
            return;
        }
    }
}

// Sends the fixed refusal without asking MatchFault, so requests refused here do not advance a
// fault's counter. The session continues; only a failed write is taken as a hang-up.
Device::Outcome Device::Refuse(const Request& rq, const std::string& why) {
    uint8_t resp[kResponseSize];
    StoreLe32(resp, kEchoRefused);
    StoreLe32(resp + 4, kResultFailed);
    rec_.Event(Fmt("response %u %u refused (%s)", rq.command, rq.sub, why.c_str()));
    if (!ch_.Write(resp, sizeof resp))
        return FromStatus(Channel::Status::HungUp);
    return Outcome::Continue;
}

// `accepted` tells whether the host will take the answer as success, after any fault was applied.
// Handlers change state by it, so the device stays in step with what the host believes.
Device::Outcome Device::Reply(const Request& rq, uint32_t result, bool& accepted) {
    accepted = false;
    uint32_t echo = rq.command;
    size_t bytes = kResponseSize;
    Fault* f = MatchFault(FaultTarget::Raw::None, rq.command, rq.sub);
    std::string note;
    if (f) {
        switch (f->action) {
        case FaultAction::Refuse:
            echo = kEchoRefused;
            result = kResultFailed;
            note = " fault=refuse";
            break;
        case FaultAction::WrongEcho:
            // Picks another valid command as the echo: 102 is answered with 103, and the end
            // request wraps round to the initialisation.
            echo = rq.command == kReqEnd ? kReqInit : rq.command + 1;
            note = " fault=wrong-echo";
            break;
        case FaultAction::FailResult:
            result = kResultFailed;
            note = " fault=fail-result";
            break;
        case FaultAction::Result:
            result = uint32_t(f->value);
            note = " fault=result";
            break;
        case FaultAction::Short:
            // The value is capped at the response size, so the write below never reads past
            // `resp`.
            bytes = std::min<size_t>(size_t(f->value), kResponseSize);
            note = Fmt(" fault=short:%zu", bytes);
            break;
        case FaultAction::Vanish:
            rec_.Event(Fmt("fault=vanish at %u %u", rq.command, rq.sub));
            ch_.HangUp();
            return FromStatus(Channel::Status::Vanished);
        case FaultAction::Stall: {
            rec_.Event(Fmt("stall %u %u for %s", rq.command, rq.sub,
                           f->value < 0 ? "ever" : Fmt("%lld ms", (long long)f->value).c_str()));
            size_t discarded = 0;
            // Ok means the time ran out with the host still there, and the normal answer then goes
            // out late. A negative time holds until the host leaves, the channel vanishes or a
            // stop comes.
            Channel::Status s = ch_.Hold(long(f->value), discarded);
            if (discarded)
                rec_.Event(Fmt("discarded %zu bytes while stalled", discarded));
            if (s != Channel::Status::Ok)
                return FromStatus(s);
            break;
        }
        }
    }
    uint8_t resp[kResponseSize];
    StoreLe32(resp, echo);
    StoreLe32(resp + 4, result);
    // What the host ends up with: it zero-fills its buffer before reading.
    uint8_t seen[kResponseSize] = {};
    // With 4 bytes sent, the echo is whole and the result reads as 0, which counts as accepted.
    // With none sent, the echo reads as 0 and matches no command.
    std::memcpy(seen, resp, bytes);
    uint32_t seenEcho = LoadLe32(seen), seenResult = LoadLe32(seen + 4);
    accepted = seenEcho == rq.command && seenResult != kResultFailed;
    rec_.Event(Fmt("response %u %u echo=0x%08X result=0x%08X bytes=%zu%s", rq.command, rq.sub, echo,
                   result, bytes, note.c_str()));
    if (bytes && !ch_.Write(resp, bytes))
        return FromStatus(Channel::Status::HungUp);
    // Later state follows what the host saw, so a short answer shrinks an announced size.
    lastResult_ = seenResult;
    return Outcome::Continue;
}

// Like Reply, but for data that has no echo or result. A refusal here means that nothing is sent,
// so the host is left waiting.
Device::Outcome Device::SendRaw(FaultTarget::Raw kind, const uint8_t* data, size_t n,
                                const std::string& what) {
    Fault* f = MatchFault(kind, 0, 0);
    size_t bytes = n;
    std::string note;
    if (f) {
        switch (f->action) {
        case FaultAction::Refuse:
            bytes = 0;
            note = " fault=refuse";
            break;
        case FaultAction::Short:
            bytes = std::min<size_t>(size_t(f->value), n);
            note = Fmt(" fault=short:%zu", bytes);
            break;
        case FaultAction::Vanish:
            rec_.Event("fault=vanish at " + what);
            ch_.HangUp();
            return FromStatus(Channel::Status::Vanished);
        case FaultAction::Stall: {
            rec_.Event(Fmt("stall %s for %s", what.c_str(),
                           f->value < 0 ? "ever" : Fmt("%lld ms", (long long)f->value).c_str()));
            size_t discarded = 0;
            Channel::Status s = ch_.Hold(long(f->value), discarded);
            if (discarded)
                rec_.Event(Fmt("discarded %zu bytes while stalled", discarded));
            if (s != Channel::Status::Ok)
                return FromStatus(s);
            break;
        }
        // The actions that alter an echo or a result have nothing to change in raw data, which
        // goes out as it is.
        default:
            break;
        }
    }
    // A full group can bring 2048 acknowledgements, so those without a note are left out of the
    // log.
    if (!note.empty() || kind != FaultTarget::Raw::Ack)
        rec_.Event(Fmt("%s bytes=%zu%s", what.c_str(), bytes, note.c_str()));
    if (bytes && !ch_.Write(data, bytes))
        return FromStatus(Channel::Status::HungUp);
    return Outcome::Continue;
}

// A short or wrong greeting gets no reply and does not end the session: greeted_ stays false, and
// HandleRequest refuses what follows.
Device::Outcome Device::Handshake() {
    uint8_t hello[sizeof kGreeting];
    size_t got = 0;
    Channel::Status s = ch_.Read(hello, sizeof hello, got);
    if (s == Channel::Status::Gap) {
        rec_.Violation(
            Fmt("handshake: %zu of 4 greeting bytes ('%s')", got, Printable(hello, got).c_str()));
        return Outcome::Continue;
    }
    if (s != Channel::Status::Ok)
        return FromStatus(s);
    if (std::memcmp(hello, kGreeting, sizeof kGreeting) != 0) {
        rec_.Violation(Fmt("handshake: greeting '%s' instead of 'KVHI'",
                           Printable(hello, sizeof hello).c_str()));
        return Outcome::Continue;
    }
    // Set before the reply goes out, so a host that carries on after a cut or missing reply is
    // still served.
    greeted_ = true;
    ++rec_.handshakes;
    std::string reply(kReply, sizeof kReply);
    if (opt_.handshakeReply)
        reply = *opt_.handshakeReply;
    return SendRaw(FaultTarget::Raw::Hello, reinterpret_cast<const uint8_t*>(reply.data()),
                   reply.size(), "hello KVHI reply '" + reply + "'");
}

// Takes the table bytes that follow an accepted (101,2). They wait in pendingTable_ and replace
// the table only when (101,3) is accepted, so an abandoned upload leaves the old one in use. A
// short upload is reported and kept at the length that came.
Device::Outcome Device::OnPitUploadData(uint32_t size) {
    std::vector<uint8_t> data(size);
    size_t got = 0;
    Channel::Status s = ch_.Read(data.data(), size, got);
    if (s != Channel::Status::Ok && s != Channel::Status::Gap)
        return FromStatus(s);
    if (s == Channel::Status::Gap)
        rec_.Violation(Fmt("table upload: %zu of the %u announced bytes", got, size));
    // Surplus bytes have to go now, or the next read would take them for the start of a request.
    size_t extra = ch_.DrainPending();
    if (extra)
        rec_.Violation(Fmt("table upload: %zu bytes more than the %u announced", extra, size));
    data.resize(got);
    rec_.Event(Fmt("pit-upload bytes=%zu", got));
    pendingTable_ = std::move(data);
    // The announced size, not the received one, because (101,3) has to repeat it.
    pitUploadSize_ = size;
    phase_ = Phase::PitUploaded;
    uint8_t ack[kAckSize];
    StoreLe32(ack, kReqPit);
    StoreLe32(ack + 4, 0);
    return SendRaw(FaultTarget::Raw::PitAck, ack, sizeof ack, "pit-ack");
}

Device::Outcome Device::OnGroupData(uint32_t announced) {
    // Divides without a remainder: OnGroupSize lets only multiples of the chunk size through.
    uint32_t chunks = static_cast<uint32_t>(announced / kChunkSize);
    if (stagingFd_ >= 0) {
        // One staging file serves all groups of the session, so it is emptied and rewound for this
        // one. If that fails, chunks are still read, acknowledged and counted, but no file is
        // written.
        if (::ftruncate(stagingFd_, 0) != 0 || ::lseek(stagingFd_, 0, SEEK_SET) != 0) {
            rec_.Event("cannot reset the staging file; group data not kept");
            ::close(stagingFd_);
            stagingFd_ = -1;
        }
    }
    std::vector<uint8_t> chunk(kChunkSize);
    groupBytesSeen_ = 0;
    for (uint32_t k = 0; k < chunks; ++k) {
        size_t got = 0;
        Channel::Status s = ch_.Read(chunk.data(), kChunkSize, got);
        if (s == Channel::Status::Gap) {
            rec_.Violation(Fmt("chunk %u of %u: %zu of 131072 bytes", k + 1, chunks, got));
            // Drops the whole transfer, so the host has to begin again with (102,0). The request
            // built here only gives Refuse the numbers for its log line.
            phase_ = Phase::None;
            Request rq;
            rq.command = kReqFile;
            rq.sub = 2;
            return Refuse(rq, "chunk cut short");
        }
        if (s != Channel::Status::Ok)
            return FromStatus(s);
        size_t extra = ch_.DrainPending();
        if (extra)
            rec_.Violation(
                Fmt("chunk %u of %u followed by %zu unexpected bytes", k + 1, chunks, extra));
        // Acknowledge first: the host's next chunk then overlaps with keeping this one.
        uint8_t ack[kAckSize];
        StoreLe32(ack, kReqFile);
        // The acknowledgement carries the chunk's index from zero, while the log counts from one.
        StoreLe32(ack + 4, k);
        Outcome o =
            SendRaw(FaultTarget::Raw::Ack, ack, sizeof ack, Fmt("ack %u/%u", k + 1, chunks));
        if (stagingFd_ >= 0 &&
            ::write(stagingFd_, chunk.data(), kChunkSize) != ssize_t(kChunkSize)) {
            rec_.Event("staging write failed; group data not kept");
            ::close(stagingFd_);
            stagingFd_ = -1;
        }
        // Counted even without a staging file, so sizes and statistics are the same when there is
        // no output directory.
        groupBytesSeen_ += kChunkSize;
        ++rec_.chunks;
        // The result of sending the acknowledgement is looked at only now, so a chunk that arrived
        // whole is kept and counted even if the host has gone.
        if (o != Outcome::Continue)
            return o;
    }
    rec_.Event(Fmt("group data chunks=%u", chunks));
    phase_ = Phase::GroupFilled;
    return Outcome::Continue;
}

// Looks the identifier up in the current table, which may be one uploaded earlier in the run, and
// takes the first match. Without a match the file is named after the number, as in "id-7".
std::string Device::PartitionFileName(uint32_t identifier) const {
    if (table_.size() >= kPitHeaderSize) {
        int32_t count = int32_t(LoadLe32(table_.data() + kPitCountOffset));
        // The table's own count is not relied on: entries are read only as far as whole ones fit
        // in the bytes present. A negative count is ruled out in the loop condition before the
        // cast would turn it into a huge one.
        size_t fit = (table_.size() - kPitHeaderSize) / kPitEntrySize;
        for (size_t i = 0; count > 0 && i < std::min(size_t(count), fit); ++i) {
            const uint8_t* e = table_.data() + kPitHeaderSize + i * kPitEntrySize;
            if (LoadLe32(e + kPitIdentifierOffset) == identifier)
                return SafeFileName(reinterpret_cast<const char*>(e + kPitPartitionNameOffset),
                                    kPitNameSize);
        }
    }
    return Fmt("id-%d", int32_t(identifier));
}

// Copies the first `length` bytes of the staging file to the named file, either replacing it or
// adding to its end. Returns false without a log line when nothing is being kept.
bool Device::AppendStaged(const std::string& name, uint32_t length, bool truncate) {
    if (opt_.outDir.empty() || stagingFd_ < 0)
        return false;
    std::string path = opt_.outDir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                    0644);
    if (fd < 0) {
        rec_.Event(Fmt("cannot write %s: %s", path.c_str(), std::strerror(errno)));
        return false;
    }
    std::vector<uint8_t> buf(1u << 20);
    off_t off = 0;
    bool ok = true;
    while (ok && uint64_t(off) < length) {
        size_t want = std::min<uint64_t>(buf.size(), length - uint64_t(off));
        // pread takes its own offset, so the staging descriptor's position stays where it is.
        // Reaching the end of the file before `length` gives 0 and counts as a failure.
        ssize_t k = ::pread(stagingFd_, buf.data(), want, off);
        ok = k > 0 && ::write(fd, buf.data(), size_t(k)) == k;
        off += k > 0 ? k : 0;
    }
    // close stands first in the expression so that it runs even after a failed copy. An error it
    // reports makes the result false too.
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        rec_.Event(Fmt("writing %s failed", path.c_str()));
    return ok;
}

// Works out from the parameters of (102,3) which file the group belongs to, then appends the
// staged bytes to it. Called only after the host has seen the request accepted.
void Device::StoreGroup(const Request& rq) {
    const uint32_t* w = rq.word;
    uint32_t length = w[3];
    // The length leaves out the padding of the last chunk, so it is rounded up before the
    // comparison: 131073 becomes 262144, two chunks. The sum is done in 64 bits because it could
    // wrap in 32 for lengths near 4 GiB.
    uint64_t rounded = (uint64_t(length) + kChunkSize - 1) / kChunkSize * kChunkSize;
    if (length == 0 || rounded != groupAnnounced_)
        rec_.Violation(
            Fmt("(102,3): group length %u does not fit the announced %u", length, groupAnnounced_));
    std::string name, kind;
    uint32_t last = 0;
    // Groups of one direct file share a number, since directFiles_ goes up only after the group
    // with the last flag.
    if (w[2] == 1) {
        kind = "direct";
        last = w[6];
        name = Fmt("direct-%u", directFiles_);
    } else if (w[2] == 0 && w[6] == kModemMarker && w[7] == 0 && w[8] == 0 && w[9] == 0) {
        kind = "modem";
        name = "modem.bin";
    } else {
        if (w[2] != 0)
            rec_.Violation(Fmt("(102,3): word 2 is %u, neither 0 nor 1", w[2]));
        kind = "mapped";
        last = w[7];
        name = PartitionFileName(w[6]);
    }
    if (last > 1)
        rec_.Violation(Fmt("(102,3): last flag %u", last));
    // A file starts anew with its first group in the session and again after its last flag. Three
    // groups for one name flagged 0, 1, 0 leave only the third in the file.
    bool fresh = !sizes_.count(name) || completed_.count(name);
    if (fresh) {
        completed_.erase(name);
        sizes_[name] = 0;
    }
    // The host may state more than it sent, so the copy stops at what was received.
    uint32_t keep = uint32_t(std::min<uint64_t>(length, groupBytesSeen_));
    AppendStaged(name, keep, fresh);
    sizes_[name] += keep;
    if (last == 1) {
        completed_.insert(name);
        if (kind == "direct")
            ++directFiles_;
    }
    // Adds the length the host stated, not `keep`, because OnEnd compares the sum with the total
    // the host announced.
    rec_.storedBytes += length;
    ++rec_.groups;
    rec_.Event(Fmt("stored %s kind=%s group-bytes=%u file-bytes=%llu last=%u", name.c_str(),
                   kind.c_str(), length, (unsigned long long)sizes_[name], last));
}

// Serves one part of a read-back, cut to `size`, which is what the host was told and may differ
// from the data. A part out of order is reported but still sent. An index past the end is reported
// and gets no bytes.
Device::Outcome Device::SendPart(FaultTarget::Raw kind, const std::vector<uint8_t>* data,
                                 uint32_t size, uint32_t index) {
    uint32_t parts = PartCount(size);
    if (index >= parts) {
        rec_.Violation(Fmt("part %u requested, the data has %u parts", index, parts));
        return Outcome::Continue;
    }
    if (index != nextPart_)
        rec_.Violation(Fmt("part %u requested, part %u expected", index, nextPart_));
    nextPart_ = index + 1;
    size_t begin = size_t(index) * kPartSize;
    size_t n = std::min<size_t>(kPartSize, size - begin);
    // Starts out as zeros, so where `size` reaches beyond the data the host receives zeros. A part
    // that begins beyond the data is all zeros.
    std::vector<uint8_t> part(n, 0);
    if (data && begin < data->size())
        std::memcpy(part.data(), data->data() + begin, std::min(n, data->size() - begin));
    return SendRaw(
        kind, part.data(), n,
        Fmt("%s %u", kind == FaultTarget::Raw::PitPart ? "pit-part" : "dump-part", index));
}

// Every request kind the device serves, with the order each one must come in. The session's
// own order comes first (a handshake, nothing after the end of the session but the extra end
// request, nothing before (100,0) but the initialisation); then, unless a read-back of the
// command is open and the kind has its own handler for that, the checks of the row in the
// order they are listed. The first check that fails makes the request out of order.
struct Device::RequestKind {
    uint32_t command;
    uint32_t sub;
    Outcome (Device::*serve)(const Request& rq);
    // Served instead, without the row's checks, between (101,1) and its (101,3) or between
    // (102,1) and its (102,3).
    Outcome (Device::*serveReadBack)(const Request& rq) = nullptr;
    // A flag an earlier kind sets, and the reason given when it is not set.
    bool Device::*after = nullptr;
    // Must be set in every row that sets `after`, because it is turned into a string when the
    // check fails.
    const char* notAfter = nullptr;
    // This kind's own flag: when set, the kind came before ("(c,s) again").
    bool Device::*once = nullptr;
    // The transfer phase the kind needs, and the reason given when the transfer is elsewhere.
    Phase phase = Phase::None;
    // Also switches the phase check on: a null here means that the phase does not matter, which
    // Phase::None alone could not say.
    const char* notInPhase = nullptr;
};

// A new kind also needs its parameter count in ParameterWords, or HandleRequest refuses it as
// unknown before it looks here.
const Device::RequestKind Device::kRequestKinds[] = {
    {.command = kReqInit, .sub = 0, .serve = &Device::OnInit, .once = &Device::init0_},
    {.command = kReqInit,
     .sub = 2,
     .serve = &Device::OnInitTotal,
     .after = &Device::init0_,
     .notAfter = "no (100,0) yet",
     .once = &Device::init2_},
    {.command = kReqPit,
     .sub = 0,
     .serve = &Device::OnPitUploadOpen,
     .phase = Phase::None,
     .notInPhase = "another transfer is open"},
    {.command = kReqPit,
     .sub = 1,
     .serve = &Device::OnPitReadBackOpen,
     .phase = Phase::None,
     .notInPhase = "another transfer is open"},
    {.command = kReqPit,
     .sub = 2,
     .serve = &Device::OnPitUploadSize,
     .serveReadBack = &Device::OnPitPart,
     .phase = Phase::PitUpload,
     .notInPhase = "no (101,0) before it"},
    {.command = kReqPit,
     .sub = 3,
     .serve = &Device::OnPitUploadEnd,
     .serveReadBack = &Device::OnPitReadBackEnd,
     .phase = Phase::PitUploaded,
     .notInPhase = "no table was uploaded"},
    {.command = kReqFile,
     .sub = 0,
     .serve = &Device::OnGroupOpen,
     .phase = Phase::None,
     .notInPhase = "another transfer is open"},
    {.command = kReqFile,
     .sub = 1,
     .serve = &Device::OnDumpOpen,
     .phase = Phase::None,
     .notInPhase = "another transfer is open"},
    {.command = kReqFile,
     .sub = 2,
     .serve = &Device::OnGroupSize,
     .serveReadBack = &Device::OnDumpPart,
     .phase = Phase::Group,
     .notInPhase = "no (102,0) before it"},
    {.command = kReqFile,
     .sub = 3,
     .serve = &Device::OnGroupEnd,
     .serveReadBack = &Device::OnDumpEnd,
     .phase = Phase::GroupFilled,
     .notInPhase = "no group data before it"},
    {.command = kReqEnd,
     .sub = 0,
     .serve = &Device::OnEnd,
     .phase = Phase::None,
     .notInPhase = "a transfer is still open"},
    {.command = kReqEnd,
     .sub = 1,
     .serve = &Device::OnExtraEnd,
     .after = &Device::end0_,
     .notAfter = "no (103,0) before it",
     .once = &Device::end1_},
};

// Records the violation and refuses, leaving phase_ and the flags alone, so the host can still
// send the request that was due.
Device::Outcome Device::OutOfOrder(const Request& rq, const std::string& why) {
    rec_.Violation(Fmt("%s out of order: %s", Kind(rq.command, rq.sub).c_str(), why.c_str()));
    return Refuse(rq, "out of order");
}

// Expects the full 1024 bytes, which are unpacked into 256 little-endian words. The checks run
// from general to particular: known kind, padding, handshake, session order, then those of the
// row.
Device::Outcome Device::HandleRequest(const uint8_t* raw) {
    Request rq;
    for (size_t i = 0; i < 256; ++i)
        rq.word[i] = LoadLe32(raw + 4 * i);
    rq.command = rq.word[0];
    rq.sub = rq.word[1];
    const uint32_t* w = rq.word;
    ++rec_.requests;

    // Subs 2 and 3 mean different things in an upload and in a read-back. The open phase decides
    // which, and with it both the parameter count and the handler.
    bool readBack = (rq.command == kReqPit && phase_ == Phase::PitReadBack) ||
                    (rq.command == kReqFile && phase_ == Phase::Dump);
    // The direct and modem forms of (102,3) carry fewer parameters than the mapped one. This has
    // to be known before the padding check, which starts after the last parameter.
    bool shortEnd =
        rq.command == kReqFile && rq.sub == 3 && !readBack &&
        (w[2] == 1 || (w[2] == 0 && w[6] == kModemMarker && w[7] == 0 && w[8] == 0 && w[9] == 0));
    int words = ParameterWords(rq.command, rq.sub, readBack, shortEnd);
    std::string line = Fmt("request %u %u", rq.command, rq.sub);
    for (int i = 0; i < words; ++i)
        line += Fmt(" %u", w[2 + i]);
    // Logged before any check, so refused requests appear too. For an unknown kind the count is
    // negative and no parameters are added.
    rec_.Event(line);

    if (words < 0) {
        rec_.Violation(Fmt("unknown request kind %s", Kind(rq.command, rq.sub).c_str()));
        return Refuse(rq, "unknown kind");
    }
    CheckPadding(rq, raw, words);
    if (!greeted_) {
        rec_.Violation(Fmt("%s before a successful handshake", Kind(rq.command, rq.sub).c_str()));
        return Refuse(rq, "no handshake");
    }
    if (end0_ && !(rq.command == kReqEnd && rq.sub == 1))
        return OutOfOrder(rq, "the session has ended");
    if (rq.command != kReqInit && !init0_)
        return OutOfOrder(rq, "no (100,0) yet");

    const RequestKind* kind = std::find_if(
        std::begin(kRequestKinds), std::end(kRequestKinds),
        [&rq](const RequestKind& k) { return k.command == rq.command && k.sub == rq.sub; });
    if (kind == std::end(kRequestKinds)) // ParameterWords knows the same kinds as the table
        return Refuse(rq, "unreachable");
    // Rows without a read-back handler, such as a second open, go on to the phase check and are
    // refused there.
    if (readBack && kind->serveReadBack)
        return (this->*kind->serveReadBack)(rq);
    if (kind->after && !(this->*kind->after))
        return OutOfOrder(rq, kind->notAfter);
    if (kind->once && this->*kind->once)
        return OutOfOrder(rq, Kind(rq.command, rq.sub) + " again");
    if (kind->notInPhase && phase_ != kind->phase)
        return OutOfOrder(rq, kind->notInPhase);
    return (this->*kind->serve)(rq);
}

Device::Outcome Device::OnInit(const Request& rq) {
    // The host goes on whatever the device answers to the initialisation requests.
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    init0_ = true;
    return o;
}

Device::Outcome Device::OnInitTotal(const Request& rq) {
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    init2_ = true;
    // Only compared at the end of the session; groups are not limited by it.
    totalAnnounced_ = rq.word[2];
    return o;
}

Device::Outcome Device::OnPitUploadOpen(const Request& rq) {
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    // A refused open leaves the phase as it was, so the host may try again.
    if (ok)
        phase_ = Phase::PitUpload;
    return o;
}

Device::Outcome Device::OnPitReadBackOpen(const Request& rq) {
    bool ok = false;
    // The result field of this answer carries the table's size, which tells the host how many
    // parts to ask for.
    Outcome o = Reply(rq, uint32_t(table_.size()), ok);
    if (o != Outcome::Continue)
        return o;
    if (ok) {
        // A --result fault on (101,1) changes the announced size; the device then serves the
        // table cut or zero-padded to it.
        readBackSize_ = lastResult_;
        // A size that is negative as a signed number opens no read-back, so the part requests
        // after it are out of order.
        if (int32_t(readBackSize_) < 0)
            return o;
        phase_ = Phase::PitReadBack;
        nextPart_ = 0;
    }
    return o;
}

Device::Outcome Device::OnPitPart(const Request& rq) {
    return SendPart(FaultTarget::Raw::PitPart, &table_, readBackSize_, rq.word[2]);
}

Device::Outcome Device::OnPitUploadSize(const Request& rq) {
    uint32_t size = rq.word[2];
    // Checked before the answer and before OnPitUploadData allocates a buffer of this size.
    if (size == 0 || size > kMaxTableUpload) {
        rec_.Violation(Fmt("(101,2): table size %u", size));
        return Refuse(rq, "bad size");
    }
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    if (o != Outcome::Continue || !ok)
        return o;
    // The table follows an accepted answer directly, without a request of its own, so it is read
    // here and not by the session loop.
    return OnPitUploadData(size);
}

Device::Outcome Device::OnPitReadBackEnd(const Request& rq) {
    uint32_t parts = PartCount(readBackSize_);
    // nextPart_ is one past the part asked for last, so it equals the number of parts when the
    // host read to the end.
    if (nextPart_ != parts)
        rec_.Violation(Fmt("(101,3): read-back ended after %u of %u parts", nextPart_, parts));
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    if (ok)
        phase_ = Phase::None;
    return o;
}

Device::Outcome Device::OnPitUploadEnd(const Request& rq) {
    // Only reported: the upload is still taken over if the answer is accepted.
    if (rq.word[2] != pitUploadSize_)
        rec_.Violation(Fmt("(101,3): announces %u bytes, the upload announced %u", rq.word[2],
                           pitUploadSize_));
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    if (ok) {
        // From here on the new table names the partition files and is what a read-back returns, in
        // later sessions too.
        table_ = std::move(pendingTable_);
        if (!opt_.outDir.empty()) {
            std::string path = opt_.outDir + "/uploaded.pit";
            if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(table_.data(), 1, table_.size(), f);
                std::fclose(f);
            }
        }
        rec_.Event(Fmt("table replaced bytes=%zu", table_.size()));
        phase_ = Phase::None;
    }
    return o;
}

Device::Outcome Device::OnGroupOpen(const Request& rq) {
    // The session's first group starts its clock. transferBeginMs is kept from the first transfer
    // of the whole run, with 0 meaning not set yet.
    if (!transferStarted_) {
        transferStarted_ = true;
        transferStartMs_ = NowMs();
        if (rec_.transferBeginMs == 0)
            rec_.transferBeginMs = transferStartMs_;
    }
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    if (ok)
        phase_ = Phase::Group;
    return o;
}

Device::Outcome Device::OnDumpOpen(const Request& rq) {
    bool ok = false;
    Outcome o = Reply(rq, uint32_t(dump_.size()), ok);
    if (o != Outcome::Continue)
        return o;
    if (ok && int32_t(lastResult_) >= 0) {
        readBackSize_ = lastResult_;
        phase_ = Phase::Dump;
        nextPart_ = 0;
    }
    return o;
}

Device::Outcome Device::OnDumpPart(const Request& rq) {
    return SendPart(FaultTarget::Raw::DumpPart, &dump_, readBackSize_, rq.word[2]);
}

Device::Outcome Device::OnGroupSize(const Request& rq) {
    uint32_t size = rq.word[2];
    // A zero size is refused as well, since it passes the remainder test but would make a group
    // without chunks.
    if (size == 0 || size % kChunkSize != 0 || size > kMaxGroup) {
        rec_.Violation(Fmt("(102,2): group size %u is not a positive multiple of 131072 "
                           "within 256 MiB",
                           size));
        return Refuse(rq, "bad size");
    }
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    if (o != Outcome::Continue || !ok)
        return o;
    groupAnnounced_ = size;
    // As with the table, the chunks follow the accepted answer at once.
    return OnGroupData(size);
}

Device::Outcome Device::OnDumpEnd(const Request& rq) {
    uint32_t parts = PartCount(readBackSize_);
    if (nextPart_ != parts)
        rec_.Violation(Fmt("(102,3): dump ended after %u of %u parts", nextPart_, parts));
    // The end of a dump is not checked by the host either.
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    phase_ = Phase::None;
    return o;
}

Device::Outcome Device::OnGroupEnd(const Request& rq) {
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    if (ok) {
        // Runs only on an accepted answer. If a fault spoils it, the group stays staged in
        // GroupFilled, and a repeated (102,3) can still store it.
        StoreGroup(rq);
        rec_.transferEndMs = NowMs();
        // Measured from the session's first (102,0) and overwritten after each group, so the last
        // stored group decides.
        rec_.transferMs = rec_.transferEndMs - transferStartMs_;
        phase_ = Phase::None;
    }
    return o;
}

Device::Outcome Device::OnEnd(const Request& rq) {
    // storedBytes runs over all sessions, so the value at the start of this one is subtracted. A
    // difference is logged as a note and not as a violation.
    if (init2_ && rec_.storedBytes - sessionStoredBase_ != totalAnnounced_)
        rec_.Event(Fmt("note: end of session after %llu of the %u announced bytes",
                       (unsigned long long)(rec_.storedBytes - sessionStoredBase_),
                       totalAnnounced_));
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    // If the host did not see success, the session stays open and it may send the end request
    // again.
    if (ok) {
        end0_ = true;
        ++rec_.endRequests;
    }
    return o;
}

Device::Outcome Device::OnExtraEnd(const Request& rq) {
    bool ok = false;
    Outcome o = Reply(rq, 0, ok);
    if (ok) {
        end1_ = true;
        ++rec_.endRequests;
    }
    return o;
}

// Runs after every session, however it ended. The list of stored files is taken from sizes_ before
// that is cleared. The table and the fault counters are left for the next session.
void Device::ResetSession() {
    for (const auto& [name, size] : sizes_)
        rec_.storedFiles.push_back(Fmt("%s %llu", name.c_str(), (unsigned long long)size));
    greeted_ = init0_ = init2_ = end0_ = end1_ = false;
    phase_ = Phase::None;
    pitUploadSize_ = readBackSize_ = nextPart_ = groupAnnounced_ = totalAnnounced_ = 0;
    groupBytesSeen_ = 0;
    completed_.clear();
    sizes_.clear();
    directFiles_ = 0;
    transferStarted_ = false;
    pendingTable_.clear();
    if (stagingFd_ >= 0) {
        ::close(stagingFd_);
        // The next session opens a staging file of its own. With -1 here, nothing writes to a
        // closed descriptor if that open fails.
        stagingFd_ = -1;
        std::remove((opt_.outDir + "/.group-staging").c_str());
    }
}

bool Device::ServeSession() {
    if (!ch_.WaitForHost()) {
        // WaitForHost gives the same false for a stop and a closed channel; Open() tells them
        // apart. The call is made for its log line and the vanished flag, so its result is
        // dropped.
        FromStatus(ch_.Open() ? Channel::Status::Stopped : Channel::Status::Vanished);
        return false;
    }
    ++rec_.sessions;
    sessionStoredBase_ = rec_.storedBytes;
    rec_.Event(Fmt("session %u start", rec_.sessions));
    if (!opt_.outDir.empty()) {
        std::string path = opt_.outDir + "/.group-staging";
        // Kept in the output directory under a hidden name. SafeFileName never yields a name with
        // a leading dot, so a partition file cannot collide with it.
        stagingFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (stagingFd_ < 0)
            rec_.Event(Fmt("cannot create %s: %s", path.c_str(), std::strerror(errno)));
    }
    Outcome o = Handshake();
    while (o == Outcome::Continue) {
        uint8_t raw[kRequestSize];
        size_t got = 0;
        Channel::Status s = ch_.Read(raw, sizeof raw, got);
        if (s == Channel::Status::Gap) {
            rec_.Violation(Fmt("short request: %zu of 1024 bytes", got));
            // Clears the part that did not arrive, so command and sub can be read from any length.
            // If only the bytes 0x65 0x00 came, the refusal is logged for (101,0).
            std::memset(raw + got, 0, sizeof raw - got);
            Request rq;
            rq.command = LoadLe32(raw);
            rq.sub = LoadLe32(raw + 4);
            o = Refuse(rq, "short request");
            continue;
        }
        if (s != Channel::Status::Ok) {
            o = FromStatus(s);
            break;
        }
        // The host has to wait for the answer before it sends more. What is already waiting is
        // dropped, so that the next read starts at a request boundary again.
        if (size_t extra = ch_.DrainPending()) {
            rec_.Violation(Fmt("(%u,%u) followed by %zu more bytes before the answer",
                               LoadLe32(raw), LoadLe32(raw + 4), extra));
            Request rq;
            rq.command = LoadLe32(raw);
            rq.sub = LoadLe32(raw + 4);
            o = Refuse(rq, "request longer than 1024 bytes");
            continue;
        }
        o = HandleRequest(raw);
    }
    rec_.Event(Fmt("session %u end", rec_.sessions));
    ResetSession();
    // True after a hang-up, so the caller can serve another host; false once the channel has
    // vanished or a stop was asked for.
    return o != Outcome::Gone;
}

} // namespace dlsim
