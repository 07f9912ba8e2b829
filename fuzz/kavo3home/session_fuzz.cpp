// The whole step list against a fake phone whose answers are the input. The input is options,
// a package and a byte stream: a flag byte (bit 0: the second end-of-session request; bit 1: the
// package is also sent as a raw image from slot 1), two bytes (little-endian) that give the
// length of the tar package that follows, then everything the phone sends back, handed to the PC as
// it reads (at most kMaxAnswer bytes, so that it all fits the port's input queue at once and every
// run reads the same way). The phone is a pty listed as the run's COM port; a thread of its own
// answers from the input and reads what the PC sends, request by request. Rules: a failed run
// carries a DLMSG_ERROR; every host text ends within 128 units; a run that succeeded sent, by the
// phone's count of the transfer groups it was told were complete, exactly the total it announced at
// initialisation, and its progress ended there.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/download_engine.h"
#include "format/packet.h"
#include "fuzz_support.h"

namespace {

using kavofuzz::Require;

constexpr int kComNumber = 7;
constexpr size_t kMaxPackage = 64 * 1024;
constexpr size_t kMaxAnswer = 4000;
// The phone's poll step; a run ends with the engine's own (scaled) time-outs, the phone with it.
constexpr int kPollMs = 2;

// What the phone saw of the PC's stream.
struct Seen {
    bool greeted = false;
    bool announced = false;
    int64_t announcedTotal = 0;  // parameter of (100, 2)
    uint64_t completedBytes = 0; // sum of the group lengths of every (102, 3)
};

// Splits the PC's stream into the greeting, 1024-byte requests and the file data that follows
// each (102, 2).
class StreamParser {
public:
    explicit StreamParser(Seen* seen) : seen_(seen) {}

    void Feed(const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n;) {
            if (!seen_->greeted) {
                const size_t take = std::min(n - i, size_t(HANDSHAKE_BYTES) - pending_.size());
                pending_.insert(pending_.end(), data + i, data + i + take);
                i += take;
                if (pending_.size() == size_t(HANDSHAKE_BYTES)) {
                    seen_->greeted = true;
                    pending_.clear();
                }
                continue;
            }
            if (skip_ > 0) {
                const size_t take = size_t(std::min<uint64_t>(skip_, n - i));
                skip_ -= take;
                i += take;
                continue;
            }
            const size_t take = std::min(n - i, REQUEST_PACKET_SIZE - pending_.size());
            pending_.insert(pending_.end(), data + i, data + i + take);
            i += take;
            if (pending_.size() == REQUEST_PACKET_SIZE) {
                Request();
                pending_.clear();
            }
        }
    }

private:
    void Request() {
        RequestPacket r;
        std::memcpy(&r, pending_.data(), sizeof r);
        if (r.command == REQ_INIT && r.subCommand == 2) {
            seen_->announced = true;
            seen_->announcedTotal = r.parameters[0];
        } else if (r.command == REQ_FILE && r.subCommand == 2 && r.parameters[0] > 0) {
            skip_ = uint64_t(r.parameters[0]);
        } else if (r.command == REQ_FILE && r.subCommand == 3) {
            seen_->completedBytes += uint32_t(r.parameters[1]);
        }
    }

    Seen* seen_;
    std::vector<uint8_t> pending_;
    uint64_t skip_ = 0;
};

class FakePhone {
public:
    FakePhone() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        Require(master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0, "no pty");
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        const std::string map = kavofuzz::Scratch::Get().Path() + "/ports";
        mkdir(map.c_str(), 0700);
        const std::string link = map + "/COM" + std::to_string(kComNumber);
        unlink(link.c_str());
        Require(symlink(ptsname(master_), link.c_str()) == 0, "cannot list the pty");
        setenv("KAVO3HOME_SERIALCOMM", map.c_str(), 1);
        // Keeps the slave open, so the master never reads a hang-up between runs.
        keeper_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        Require(keeper_ >= 0, "cannot open the pty's slave");
    }

    // Plays one run: waits for the greeting, then hands out answer bytes and reads the PC's
    // stream until the run's end is signalled and the PC has gone quiet.
    void Start(const uint8_t* answer, size_t size) {
        // What the last run's PC wrote after its phone stopped reading.
        uint8_t stale[4096];
        while (read(master_, stale, sizeof stale) > 0) {
        }
        seen_ = Seen{};
        done_ = false;
        thread_ = std::thread([this, answer, size] { Serve(answer, size); });
    }

    Seen Finish() {
        done_ = true;
        thread_.join();
        return seen_;
    }

private:
    void Serve(const uint8_t* answer, size_t size) {
        StreamParser parser(&seen_);
        size_t written = 0;
        uint8_t buffer[65536];
        for (;;) {
            pollfd p{master_, short(POLLIN | (seen_.greeted && written < size ? POLLOUT : 0)), 0};
            const int ready = poll(&p, 1, kPollMs);
            bool traffic = false;
            if (ready > 0 && (p.revents & POLLIN) != 0) {
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    parser.Feed(buffer, size_t(n));
                    traffic = true;
                }
            }
            if (ready > 0 && (p.revents & POLLOUT) != 0 && seen_.greeted && written < size) {
                const ssize_t n = write(master_, answer + written, size - written);
                if (n > 0) {
                    written += size_t(n);
                    traffic = true;
                }
            }
            if (done_ && !traffic)
                break;
        }
    }

    int master_ = -1;
    int keeper_ = -1;
    Seen seen_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

FakePhone* phone = nullptr;

void NoPause(DWORD) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every budget and time-out of the library 1/40000 of its length: a silent phone ends a read
    // within 3 ms, still ample for the phone's thread to answer the greeting it just read.
    setenv("KAVO3HOME_TIME_SCALE", "40000", 1);
    phone = new FakePhone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    const size_t packageSize = size_t(data[1]) | size_t(data[2]) << 8;
    if (packageSize > size - 3 || packageSize > kMaxPackage)
        return 0;
    const uint8_t* answer = data + 3 + packageSize;
    const size_t answerSize = std::min(size - 3 - packageSize, kMaxAnswer);
    const std::string packagePath = kavofuzz::Scratch::Get().Write("fw.tar", data + 3, packageSize);
    const std::string rawPath = kavofuzz::Scratch::Get().Write("amss.bin", data + 3, packageSize);

    kavofuzz::Host host;
    bool ok = false;
    uint32_t announced = 0, bytesSent = 0;
    phone->Start(answer, answerSize);
    {
        CDownloadEngine engine(host.Handle(), kComNumber);
        engine.stepPause = &NoPause;
        engine.options.extraEndRequest = flags & 1;
        engine.options.pathSet[0] = 1;
        std::wcsncpy(engine.options.paths[0], kavofuzz::Widen(packagePath).c_str(),
                     KAVO_PATH_UNITS - 1);
        if ((flags & 2) != 0) {
            engine.options.pathSet[1] = 1;
            std::wcsncpy(engine.options.paths[1], kavofuzz::Widen(rawPath).c_str(),
                         KAVO_PATH_UNITS - 1);
        }
        int count = 0;
        const CDownloadEngine::Step* steps = CDownloadEngine::NormalSteps(&count);
        ok = engine.RunStepList(steps, count);
        announced = engine.totalBytes;
        bytesSent = engine.bytesSent;
    } // the engine closes the port
    const Seen seen = phone->Finish();

    kavofuzz::RequireErrorOnFailure(ok, host);
    if (!ok)
        return 0;
    Require(!host.WithId(DLMSG_COMPLETED).empty(), "a successful run never completed");
    Require(seen.announced && seen.announcedTotal == int64_t(int32_t(announced)),
            "a successful run announced another total than its records'");
    Require(seen.completedBytes == announced,
            "a successful run sent other than the announced total");
    Require(bytesSent == announced, "the engine counted other than the announced total");
    const auto starts = host.WithId(DLMSG_START);
    Require(starts.size() == 1 && uint32_t(starts[0].lParam) == announced,
            "the transfer's start carried another total");
    const auto progress = host.WithId(DLMSG_PROGRESS);
    if (announced > 0)
        Require(!progress.empty() && uint32_t(progress.back().lParam) == announced,
                "progress did not end at the announced total");
    return 0;
}
