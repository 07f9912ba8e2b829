// Command line of download-sim: where it publishes itself, what it serves, which faults it injects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dlsim {

// A request kind a fault applies to: "100", "100.2", or one of the raw exchanges
// "hello" (handshake reply), "pit-part", "dump-part" (parts the device sends),
// "ack" (chunk acknowledgement), "pit-ack" (acknowledgement of an uploaded table).
struct FaultTarget {
    enum class Raw { None, Hello, PitPart, DumpPart, Ack, PitAck };
    Raw raw = Raw::None;
    uint32_t command = 0;
    int sub = -1;     // -1: every sub-kind of the command
    unsigned nth = 0; // 0: every occurrence; else only the nth (1-based) matching exchange
};

enum class FaultAction { Refuse, WrongEcho, FailResult, Result, Short, Stall, Vanish };

struct Fault {
    FaultAction action = FaultAction::Refuse;
    FaultTarget target;
    int64_t value = 0; // Result: the result word; Short: bytes sent; Stall: ms (-1 = forever)
    unsigned seen = 0; // matching exchanges so far
};

struct Options {
    int device = 0;
    int com = 0;
    bool publish = false;
    std::string mapDir;
    long publishDelayMs = 0;
    std::string winePrefix;
    bool wineReg = false;
    bool printWineReg = false;

    std::string pitFile;
    std::string outDir;
    std::string dumpFile;
    std::optional<uint64_t> dumpSize;

    std::string logFile;
    std::string summaryFile;
    unsigned sessions = 1;
    long timeoutMs = 0;
    long gapMs = 2000;
    std::optional<std::string> handshakeReply;
    uint64_t vanishAfter = 0;
    bool quiet = false;

    std::vector<Fault> faults;
};

// Parses argv into `out`. On failure returns false with a one-line reason in `error`.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);

// Parses a fault target text ("102.3@2", "ack", "hello"); exposed for the option parser.
bool ParseFaultTarget(const std::string& text, FaultTarget& out);

const char* UsageText();

} // namespace dlsim
