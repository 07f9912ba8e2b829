// Command line of download-sim.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace dlsim {
namespace {

// Reads the command line of the simulator into an Options value, in one pass from left to right.
// ParseOptions matches each argument by name and lets its local helpers fetch and check the value
// that follows. Fault options also go through SplitArg and ParseFaultTarget, which cut a text such
// as "102.1@2:6" into target and argument. Rules that join several options are checked after the
// pass, so their order does not matter. The results stay in local objects until everything has
// passed, and the first error ends the parse with a reason.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t& out) {
    // Empty text would otherwise pass as 0: strtoll would stop at once on the terminator that the
    // check below accepts.
    if (text.empty())
        return false;
    // strtoll reports overflow through errno but never resets it, so an older error would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the C notations: "16" and "0x10" both give 16, while "010" is octal and gives
    // 8.
    long long v = std::strtoll(text.c_str(), &end, 0);
    // The whole text must be the number: "5ms" stops at 'm' and is refused. On failure `out` keeps
    // its old value.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// "KIND[@N]" followed by an optional ":ARG" or "=VALUE" that the caller splits off first.
bool SplitArg(const std::string& text, char sep, std::string& head, std::string& arg) {
    auto pos = text.find(sep);
    // The result tells a missing separator from an empty argument: "hello" gives false, "hello:"
    // gives true with an empty `arg`, which ParseInt then refuses.
    if (pos == std::string::npos) {
        head = text;
        arg.clear();
        return false;
    }
    head = text.substr(0, pos);
    arg = text.substr(pos + 1);
    return true;
}

} // namespace

// Fills a local target and copies it out only on success. "102.3@2" first gives nth = 2 and kind
// "102.3", then command = 102 and sub = 3.
bool ParseFaultTarget(const std::string& text, FaultTarget& out) {
    FaultTarget t;
    std::string kind = text;
    auto at = text.find('@');
    if (at != std::string::npos) {
        kind = text.substr(0, at);
        int64_t n = 0;
        // Counting starts at 1 because nth = 0 stands for every occurrence; the upper limit fits
        // an unsigned.
        if (!ParseInt(text.substr(at + 1), 1, 1000000000, n))
            return false;
        t.nth = unsigned(n);
    }
    // The named exchanges leave command at 0 and sub at -1, so `raw` must be looked at before
    // those two.
    if (kind == "hello") {
        t.raw = FaultTarget::Raw::Hello;
    } else if (kind == "pit-part") {
        t.raw = FaultTarget::Raw::PitPart;
    } else if (kind == "dump-part") {
        t.raw = FaultTarget::Raw::DumpPart;
    } else if (kind == "ack") {
        t.raw = FaultTarget::Raw::Ack;
    } else if (kind == "pit-ack") {
        t.raw = FaultTarget::Raw::PitAck;
    } else {
        std::string cmd, sub;
        bool hasSub = SplitArg(kind, '.', cmd, sub);
        int64_t c = 0, s = 0;
        // Unknown names end here too: "foo" is no number from 100 to 103, so the target is
        // refused.
        if (!ParseInt(cmd, 100, 103, c))
            return false;
        t.command = uint32_t(c);
        // A plain "102" keeps sub = -1 and covers every sub-kind. "102." has an empty sub-kind and
        // fails.
        if (hasSub) {
            if (!ParseInt(sub, 0, 3, s))
                return false;
            t.sub = int(s);
        }
    }
    out = t;
    return true;
}

// The defaults and ranges in this text are written by hand. They must be changed together with the
// initial values in Options and the limits in ParseOptions.
const char* UsageText() {
    return "usage: download-sim [options]\n"
           "Plays a phone in download mode on a new pty and prints the pty's slave path.\n"
           "Publishing:\n"
           "  --device N             device number of \\Device\\kvcdmdm<N> (0-255, default 0)\n"
           "  --com M                COM number (1-255) for the map entry and links\n"
           "  --publish              add the entry and COM<M> link to the serial-port map dir\n"
           "  --map-dir DIR          map dir (default $KAVO3HOME_SERIALCOMM or "
           "/tmp/kavo3home/SERIALCOMM)\n"
           "  --publish-delay-ms MS  wait before publishing (to exercise the port search)\n"
           "  --wine-prefix DIR      link DIR/dosdevices/com<M> to the pty\n"
           "  --wine-reg             run 'wine reg add' for the entry (needs --wine-prefix), and\n"
           "                         'wine reg delete' at the end; the map is volatile: keep a\n"
           "                         wineserver of the prefix running (wineserver -p)\n"
           "  --print-wine-reg       print that command instead of running it\n"
           "Serving:\n"
           "  --pit FILE             partition table to serve (default: an empty table)\n"
           "  --out-dir DIR          keep received data there, one file per partition\n"
           "  --dump-file FILE       data served by a dump read-back\n"
           "  --dump-size N          serve N bytes of the pattern byte(i) = i % 251\n"
           "Reporting and limits:\n"
           "  --log FILE             one line per exchange and violation\n"
           "  --summary FILE         totals written at exit\n"
           "  --sessions N           exit after N host connections (default 1, 0: never)\n"
           "  --timeout-ms MS        give up after MS in all (default: no limit)\n"
           "  --gap-ms MS            silence inside a packet that counts as a short packet "
           "(default 2000)\n"
           "  --quiet                no trace on stderr (violations are still printed)\n"
           "Faults (KIND: 100 | 100.2 | ... | 103.1 | hello | pit-part | dump-part | ack | "
           "pit-ack, optionally @N for the Nth one only):\n"
           "  --refuse KIND          answer echo 0xFFFFFFFF (raw kinds: send nothing)\n"
           "  --wrong-echo KIND      answer with the echo of another command\n"
           "  --fail-result KIND     right echo, result 0x80000000\n"
           "  --result KIND=VALUE    right echo, the given result word\n"
           "  --short KIND[:BYTES]   send only BYTES of the answer (default 4; hello: 3)\n"
           "  --stall KIND[:MS]      do not answer for MS (default: never)\n"
           "  --vanish KIND          hang up the pty instead of answering\n"
           "  --vanish-after N       hang up the pty after N bytes received\n"
           "  --handshake-reply TEXT answer the greeting with TEXT instead of KVOK\n"
           "Exit status: 0 clean, 1 a protocol violation was seen, 2 usage or setup error,\n"
           "3 the time limit ran out.\n";
}

// When a single-value option is repeated the last one wins, while fault options add up. `out` is
// untouched on failure.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
    Options o;
    // A variable that is set but empty counts as not set. --map-dir overrides either choice, since
    // the arguments are read afterwards.
    if (const char* env = std::getenv("KAVO3HOME_SERIALCOMM"); env && *env)
        o.mapDir = env;
    else
        o.mapDir = "/tmp/kavo3home/SERIALCOMM";

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves `i` past it, so the loop does
        // not read it as an option. It must run at most once per option.
        auto value = [&](std::string& v) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        // When the value is missing, `value` has already set the error, so only a bad number gets
        // a message here.
        auto number = [&](int64_t min, int64_t max, int64_t& v) {
            std::string s;
            if (!value(s))
                return false;
            if (!ParseInt(s, min, max, v)) {
                error = a + ": bad number '" + s + "'";
                return false;
            }
            return true;
        };
        // Reads one fault in a fixed order: split off the argument, parse the target, check that
        // action and target fit, then read the argument. "--short 102.1@2:6" gives head "102.1@2",
        // arg "6" and value 6.
        auto fault = [&](FaultAction action) {
            std::string s;
            if (!value(s))
                return false;
            Fault f;
            f.action = action;
            std::string head = s, arg;
            bool hasArg = false;
            if (action == FaultAction::Result) {
                // Here the separator is '=' and required, as a result fault has no default word:
                // "100.2=5" gives head "100.2" and arg "5".
                hasArg = SplitArg(s, '=', head, arg);
                if (!hasArg) {
                    error = a + " needs KIND=VALUE";
                    return false;
                }
            } else if (action == FaultAction::Short || action == FaultAction::Stall) {
                // The argument is optional for these two; without a colon `head` is the whole text
                // and a default applies below.
                hasArg = SplitArg(s, ':', head, arg);
            }
            if (!ParseFaultTarget(head, f.target)) {
                error = a + ": bad kind '" + head + "'";
                return false;
            }
            using Raw = FaultTarget::Raw;
            bool raw = f.target.raw != Raw::None;
            // These three actions change the echo or result word in the answer to a request, so
            // raw exchanges are refused. The other four actions take both sorts of target.
            if (raw && (action == FaultAction::WrongEcho || action == FaultAction::FailResult ||
                        action == FaultAction::Result)) {
                error = a + " applies to requests only, not to '" + head + "'";
                return false;
            }
            int64_t v = 0;
            switch (action) {
            case FaultAction::Result:
                // The range covers a 32-bit word written either way: -1 and 0xFFFFFFFF are both
                // accepted. The value is kept in 64 bits as typed, so these two are still
                // different here.
                if (!ParseInt(arg, INT32_MIN, UINT32_MAX, v)) {
                    error = a + ": bad value '" + arg + "'";
                    return false;
                }
                f.value = v;
                break;
            case FaultAction::Short:
                // Each default is less than a full answer: 3 of the 4 handshake bytes, or 4 of the
                // 8 bytes of a response.
                f.value = f.target.raw == Raw::Hello ? 3 : 4;
                if (hasArg) {
                    if (!ParseInt(arg, 0, 1 << 20, v)) {
                        error = a + ": bad byte count '" + arg + "'";
                        return false;
                    }
                    f.value = v;
                }
                break;
            case FaultAction::Stall:
                // -1 means no end to the stall. It cannot be typed, because an explicit time
                // starts at 0; the longest is 86400000 ms, one day.
                f.value = -1;
                if (hasArg) {
                    if (!ParseInt(arg, 0, 86400000, v)) {
                        error = a + ": bad time '" + arg + "'";
                        return false;
                    }
                    f.value = v;
                }
                break;
            // Refuse, WrongEcho, FailResult and Vanish have no argument, so their value stays 0.
            default:
                break;
            }
            // Faults are kept in command-line order, and several may name the same target.
            o.faults.push_back(f);
            return true;
        };

        // Shared by the numeric options below. Each range passed to `number` fits the type of its
        // field, so the casts lose nothing.
        int64_t v = 0;
        if (a == "--device") {
            if (!number(0, 255, v))
                return false;
            o.device = int(v);
        } else if (a == "--com") {
            if (!number(1, 255, v))
                return false;
            o.com = int(v);
        } else if (a == "--publish") {
            o.publish = true;
        } else if (a == "--map-dir") {
            // Writing straight into the field is fine even if a later option fails, because `o` is
            // still the local copy.
            if (!value(o.mapDir))
                return false;
        } else if (a == "--publish-delay-ms") {
            if (!number(0, 86400000, v))
                return false;
            o.publishDelayMs = long(v);
        } else if (a == "--wine-prefix") {
            if (!value(o.winePrefix))
                return false;
        } else if (a == "--wine-reg") {
            o.wineReg = true;
        } else if (a == "--print-wine-reg") {
            o.printWineReg = true;
        } else if (a == "--pit") {
            if (!value(o.pitFile))
                return false;
        } else if (a == "--out-dir") {
            if (!value(o.outDir))
                return false;
        } else if (a == "--dump-file") {
            if (!value(o.dumpFile))
                return false;
        } else if (a == "--dump-size") {
            if (!number(0, INT32_MAX, v))
                return false;
            // The field is optional, so "--dump-size 0" is a given size of zero and differs from
            // leaving the option out.
            o.dumpSize = uint64_t(v);
        } else if (a == "--log") {
            if (!value(o.logFile))
                return false;
        } else if (a == "--summary") {
            if (!value(o.summaryFile))
                return false;
        } else if (a == "--sessions") {
            if (!number(0, 1000000, v))
                return false;
            o.sessions = unsigned(v);
        } else if (a == "--timeout-ms") {
            if (!number(0, 86400000, v))
                return false;
            o.timeoutMs = long(v);
        } else if (a == "--gap-ms") {
            // The gap must be at least 1 ms, while the delay and the total limit accept 0.
            if (!number(1, 3600000, v))
                return false;
            o.gapMs = long(v);
        } else if (a == "--handshake-reply") {
            std::string s;
            if (!value(s))
                return false;
            // The limit counts bytes, not characters. An empty text is accepted and still counts
            // as given, since the field is optional.
            if (s.size() > 16) {
                error = "--handshake-reply: at most 16 bytes";
                return false;
            }
            o.handshakeReply = s;
        } else if (a == "--vanish-after") {
            // 0 is what the field holds when the option is absent, so it cannot be asked for.
            if (!number(1, INT64_MAX, v))
                return false;
            o.vanishAfter = uint64_t(v);
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--refuse") {
            if (!fault(FaultAction::Refuse))
                return false;
        } else if (a == "--wrong-echo") {
            if (!fault(FaultAction::WrongEcho))
                return false;
        } else if (a == "--fail-result") {
            if (!fault(FaultAction::FailResult))
                return false;
        } else if (a == "--result") {
            if (!fault(FaultAction::Result))
                return false;
        } else if (a == "--short") {
            if (!fault(FaultAction::Short))
                return false;
        } else if (a == "--stall") {
            if (!fault(FaultAction::Stall))
                return false;
        } else if (a == "--vanish") {
            if (!fault(FaultAction::Vanish))
                return false;
        } else if (a == "--help" || a == "-h") {
            // Help leaves by the failure path with this fixed word as its reason, so a caller has
            // to compare `error` with it. Later arguments are not read.
            error = "help";
            return false;
        } else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    // com is 0 only when --com was not given, as the option itself starts at 1.
    if ((o.publish || !o.winePrefix.empty() || o.wineReg || o.printWineReg) && o.com == 0) {
        error = "publishing needs --com";
        return false;
    }
    // --print-wine-reg may go without a prefix: WineRegCommand then leaves out the WINEPREFIX
    // part.
    if (o.wineReg && o.winePrefix.empty()) {
        error = "--wine-reg needs --wine-prefix";
        return false;
    }
    if (!o.winePrefix.empty() && o.winePrefix[0] != '/') {
        // Wine takes only an absolute WINEPREFIX; the link is made where the user meant it.
        std::error_code ec;
        // This overload reports failure through `ec` instead of throwing, so it can become an
        // ordinary option error.
        std::filesystem::path full = std::filesystem::absolute(o.winePrefix, ec);
        if (ec) {
            error = "--wine-prefix " + o.winePrefix + ": " + ec.message();
            return false;
        }
        // Works on the text alone, so the directory need not exist yet. With /tmp as current
        // directory, "./a/../b" becomes "/tmp/b".
        o.winePrefix = full.lexically_normal().string();
    }
    // dumpSize is tested for being present, not for its value, so a size of 0 conflicts with a
    // file as well.
    if (!o.dumpFile.empty() && o.dumpSize) {
        error = "--dump-file and --dump-size exclude each other";
        return false;
    }
    // The only write to `out`, reached after every check has passed.
    out = std::move(o);
    return true;
}

} // namespace dlsim
