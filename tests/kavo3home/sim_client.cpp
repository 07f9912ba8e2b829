// A host written in the test, speaking the protocol to download-sim.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kvtest {

SimClient::~SimClient() {
    Disconnect();
}

// Returns false if the child can't be started or prints no first line in time. With connect false
// the link stays closed, and the caller must run Connect before sending.
bool SimClient::Start(const std::vector<std::string>& args, bool connect) {
    std::vector<std::string> argv = {
        simPath_,    "--log",      dir_ / "sim.log", "--summary", dir_ / "sim.summary",
        "--out-dir", dir_ / "out", "--timeout-ms",   "60000",     "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child_.Start(argv, {}, dir_ / "sim.stdout", dir_ / "sim.stderr"))
        return false;
    // The first line of the child's stdout is taken as the device path that Connect opens by
    // default.
    slave_ = WaitForFirstLine(dir_ / "sim.stdout", 20000);
    if (slave_.empty())
        return false;
    return connect ? Connect() : true;
}

bool SimClient::Connect(const std::string& path) {
    // O_NOCTTY keeps the device from becoming this process's controlling terminal.
    fd_ = ::open(path.empty() ? slave_.c_str() : path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    // Raw mode stops the terminal layer from echoing, translating or line-buffering the binary
    // packets.
    termios t{};
    if (::tcgetattr(fd_, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

void SimClient::Disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SimClient::Send(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // write may take only part of the buffer, so off advances until everything is out.
        ssize_t k = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (k <= 0)
            return false;
        off += size_t(k);
    }
    return true;
}

// May return fewer than n bytes, on timeout, hangup or error, so callers must check the size.
std::vector<uint8_t> SimClient::Read(size_t n, long budgetMs) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
    uint8_t buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < end && fd_ >= 0) {
        // Short 20 ms waits let the loop recheck the deadline.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        if (!(p.revents & POLLIN))
            break; // hung up
        // The cap leaves bytes beyond n queued for the next Read.
        ssize_t k = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
        if (k <= 0)
            break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

std::vector<uint8_t> SimClient::Packet(uint32_t command, uint32_t sub,
                                       const std::vector<uint32_t>& params) {
    // Fixed 1024-byte packet, zero-filled, little-endian: 0x11223344 is stored as 44 33 22 11.
    // Parameters start at offset 8, so at most 254 fit.
    std::vector<uint8_t> p(1024, 0);
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[off + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(0, command);
    put(4, sub);
    for (size_t i = 0; i < params.size(); ++i)
        put(8 + 4 * i, params[i]);
    return p;
}

Response SimClient::Request(uint32_t command, uint32_t sub, const std::vector<uint32_t>& params,
                            size_t want) {
    Response r;
    if (!Send(Packet(command, sub, params)))
        return r;
    std::vector<uint8_t> b = Read(want);
    // Count before padding: after a 3-byte reply, bytes is 3 while result decodes as 0.
    r.bytes = b.size();
    b.resize(8, 0);
    r.echo = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    r.result = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    return r;
}

std::vector<uint8_t> SimClient::RequestPart(uint32_t command, uint32_t index, size_t n,
                                            long budgetMs) {
    if (!Send(Packet(command, 2, {index})))
        return {};
    return Read(n, budgetMs);
}

int SimClient::Finish(long budgetMs) {
    // Hang up before waiting, and read the summary and log only after the wait.
    Disconnect();
    int status = child_.Wait(budgetMs);
    summary.Load(dir_ / "sim.summary");
    log = SplitLines(ReadFile(dir_ / "sim.log"));
    // ADD_FAILURE is non-fatal, so the status is still returned.
    if (child_.TimedOut())
        ADD_FAILURE() << "download-sim did not end within " << budgetMs
                      << " ms and was killed; the end of its log:\n"
                      << Tail(ReadFile(dir_ / "sim.log")) << "its stderr:\n"
                      << Tail(StderrText());
    return status;
}

} // namespace kvtest
