// Portable part of the kavo-host programs: only portable code may live here.
// Options, message lines, end-of-run rule.
#include "host_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "kavo3home.h"
#include "utf8.h"

namespace kavohost {
namespace {

// Turns command-line words into HostOptions, library messages into printable lines, and a sequence
// of messages into a single end-of-run signal. ParseArguments reads its numbers through ParseInt32
// and words its errors with ToUtf8, while FormatMessageLine joins MessageName and ToUtf8 into one
// escaped line. The two text conversions go through whole code points, so the 16-bit and 32-bit
// forms of wchar_t differ only in the surrogate steps. RunTracker alone carries state from call to
// call, so it must be given the messages in the order they arrive.
bool ParseInt32(const std::wstring& text, int32_t& value) {
    if (text.empty()) {
        return false;
    }
    // wcstoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    wchar_t* end = nullptr;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, and "010" gives 8.
    const long long parsed = std::wcstoll(text.c_str(), &end, 0);
    // Parsing must stop at the terminating null, so "12x" is refused. Text without digits is
    // refused too, since end then stays at its first character.
    if (errno != 0 || end == nullptr || *end != 0) {
        return false;
    }
    // The range joins the signed and the unsigned 32-bit ranges, so both -1 and 4294967295 pass,
    // and both are stored as -1.
    if (parsed < INT32_MIN || parsed > static_cast<long long>(UINT32_MAX)) {
        return false;
    }
    // 0x80000000 and up are taken as the 32-bit pattern the device sees.
    value = static_cast<int32_t>(static_cast<uint32_t>(parsed));
    return true;
}

using kavotools::AppendUtf8;

// Next code point of a wide text at i (surrogate pairs joined when wchar_t is 16 bits).
uint32_t NextCodePoint(const wchar_t* text, size_t length, size_t& i) {
    uint32_t unit = static_cast<uint32_t>(text[i++]);
    if constexpr (sizeof(wchar_t) == 2) {
        // Keeps the low 16 bits only, because widening a signed 16-bit wchar_t would fill the
        // upper half with ones and the surrogate tests would miss.
        unit &= 0xFFFF;
        if (unit >= 0xD800 && unit <= 0xDBFF && i < length) {
            const uint32_t low = static_cast<uint32_t>(text[i]) & 0xFFFF;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                ++i;
                // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. A half without its partner falls through and is returned unchanged.
                return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
        }
    }
    return unit;
}

} // namespace

// Walks the words once and stops at the first error, leaving in options what was set before it. A
// repeated option overwrites the earlier value.
bool ParseArguments(const std::vector<std::wstring>& args, HostOptions& options,
                    std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        // Takes the word after the option, whatever it looks like, so "--pit --help" makes
        // "--help" the path. It moves the loop's own index, which keeps the value from being read
        // as an option next. arg is a reference bound to the option's word, so it still names the
        // option in later error texts.
        auto value = [&](std::wstring& out) {
            if (i + 1 >= args.size()) {
                error = "option " + ToUtf8(arg) + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Builds on value(): a missing word and a malformed number each leave their own reason in
        // error, and out is written only on success.
        auto number = [&](int32_t& out) {
            std::wstring text;
            if (!value(text)) {
                return false;
            }
            if (!ParseInt32(text, out)) {
                error =
                    "option " + ToUtf8(arg) + " needs a 32-bit number, not '" + ToUtf8(text) + "'";
                return false;
            }
            return true;
        };
        std::wstring text;
        if (arg == L"-h" || arg == L"--help") {
            // Parsing goes on after this, so a bad word later in the line still makes the whole
            // call fail.
            options.help = true;
        } else if (arg == L"--library") {
            if (!value(options.library))
                return false;
        } else if (arg == L"--slot0" || arg == L"--slot1" || arg == L"--slot2" ||
                   arg == L"--slot3") {
            if (!value(text))
                return false;
            // The last character is the index, so "--slot2" gives '2' - '0' = 2. The four names
            // tested above keep it within the array.
            options.slots[arg.back() - L'0'] = text;
        } else if (arg == L"--pit") {
            if (!value(text))
                return false;
            options.pitPath = text;
        } else if (arg == L"--repartition") {
            if (!number(options.repartition))
                return false;
        } else if (arg == L"--param-a") {
            if (!number(options.transferParamA))
                return false;
        } else if (arg == L"--param-b") {
            if (!number(options.transferParamB))
                return false;
        } else if (arg == L"--no-init") {
            options.callInit = false;
        } else if (arg == L"--timeout") {
            int32_t seconds = 0;
            if (!number(seconds))
                return false;
            // number() stores values from 0x80000000 up as negative ones, so 3000000000 is refused
            // here just like -5.
            if (seconds < 0) {
                error = "option --timeout needs a number of seconds >= 0";
                return false;
            }
            options.timeoutSeconds = static_cast<unsigned>(seconds);
        } else {
            error = "unknown argument '" + ToUtf8(arg) + "'";
            return false;
        }
    }
    return true;
}

// The option defaults and exit statuses are written out as plain text here, so a change to
// HostOptions or ExitStatus has to be repeated in it.
std::string UsageText(const char* programName) {
    std::string usage = "usage: ";
    usage += programName;
    usage +=
        " [options]\n"
        "Loads the Kavo3Home library, starts one download through its exports and prints every\n"
        "message the library sends, one per line: <id> <name> <lParam> \"<text>\".\n"
        "  --library PATH      the library file (default: beside this program, then the build)\n"
        "  --slot0..--slot3 PATH  package of a slot (ending TAR, BIN or MD5)\n"
        "  --pit PATH          partition-table file\n"
        "  --repartition N     nonzero: write the partition table to the device\n"
        "  --param-a N         transfer parameter A (end-of-group requests)\n"
        "  --param-b N         transfer parameter B\n"
        "  --no-init           do not call Kavo_Init (a single end-of-session request)\n"
        "  --timeout SECONDS   give up after this long (default 1200, 0: no limit)\n"
        "Exit status: 0 success, 1 the download reported an error, 2 usage or library\n"
        "problem, 3 the download did not start, 4 time-out.\n";
    return usage;
}

// The result is a string literal, so callers may keep the pointer and must not free it.
const char* MessageName(unsigned id) {
    switch (id) {
    case DLMSG_START:
        return "DLMSG_START";
    case DLMSG_COMPLETED:
        return "DLMSG_COMPLETED";
    case DLMSG_PROGRESS:
        return "DLMSG_PROGRESS";
    case DLMSG_ERROR:
        return "DLMSG_ERROR";
    case DLMSG_LOG:
        return "DLMSG_LOG";
    case DLMSG_END_NOTICE:
        return "DLMSG_END_NOTICE";
    default:
        return "MSG";
    }
}

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    // The loop has no step of its own: NextCodePoint moves i by one unit, or by two for a joined
    // surrogate pair.
    for (size_t i = 0; i < text.size();) {
        AppendUtf8(out, NextCodePoint(text.data(), text.size(), i));
    }
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    // Undoes the pairing of NextCodePoint where wchar_t has 16 bits: 0x1F600 less 0x10000 is
    // 0xF600, whose upper bits give D83D and lower ten bits DE00.
    auto push = [&](uint32_t code) {
        if constexpr (sizeof(wchar_t) == 2) {
            if (code >= 0x10000) {
                code -= 0x10000;
                out += static_cast<wchar_t>(0xD800 + (code >> 10));
                out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
                return;
            }
        }
        out += static_cast<wchar_t>(code);
    };
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // Number of continuation bytes the lead byte announces, or -1 for a byte that cannot start
        // a sequence, such as a stray 0x82.
        const int extra = lead < 0x80             ? 0
                          : (lead & 0xE0) == 0xC0 ? 1
                          : (lead & 0xF0) == 0xE0 ? 2
                          : (lead & 0xF8) == 0xF0 ? 3
                                                  : -1;
        // Catches a bad lead byte, or a sequence that would run past the end, before the loop
        // below reads its bytes. With "E2 82" as the whole text, 0 + 2 >= 2 holds, so each of the
        // two bytes ends up as its own U+FFFD.
        if (extra < 0 || i + static_cast<size_t>(extra) >= text.size() + (extra == 0)) {
            if (extra != 0) {
                push(0xFFFD);
                ++i;
                continue;
            }
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three further bytes. E2 82 AC thus builds 0x2, then 0x82, then 0x20AC.
        uint32_t code = extra == 0 ? lead : static_cast<uint32_t>(lead & (0x3F >> extra));
        bool bad = false;
        for (int k = 1; k <= extra && !bad; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            bad = (next & 0xC0) != 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (bad) {
            push(0xFFFD);
            // Skips the lead byte alone, so the byte that broke the sequence is read afresh: C3 41
            // gives U+FFFD and then "A".
            ++i;
            continue;
        }
        push(code);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::string FormatMessageLine(unsigned id, const wchar_t* text, intptr_t lParam) {
    std::string line = std::to_string(id);
    line += ' ';
    line += MessageName(id);
    line += ' ';
    line += std::to_string(static_cast<long long>(lParam));
    line += " \"";
    const std::string utf8 = text != nullptr ? ToUtf8(text) : std::string();
    for (const char c : utf8) {
        // The range test below needs the unsigned value. Where char is signed, bytes of multi-byte
        // characters are negative and would count as control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            line += "\\\"";
            break;
        case '\\':
            line += "\\\\";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        case '\t':
            line += "\\t";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                // The longest result is four characters and a null, as in \x1B, so eight bytes are
                // enough.
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\x%02X", u);
                line += hex;
            } else {
                line += c;
            }
        }
    }
    line += '"';
    return line;
}

// Traced over end notice, completed, completed: the notice sets the pending flag, the first
// completed uses it up, and the second returns true. With an error after the notice the flag is
// cleared, so the next completed is already the final one.
bool RunTracker::OnMessage(unsigned id, intptr_t /*lParam*/) {
    // Makes the true result a one-time event, and messages after it no longer change the error
    // count.
    if (finished_) {
        return false;
    }
    switch (id) {
    case DLMSG_END_NOTICE:
        stepCompletedPending_ = true;
        return false;
    case DLMSG_ERROR:
        ++errors_;
        stepCompletedPending_ = false;
        return false;
    case DLMSG_COMPLETED:
        if (stepCompletedPending_) {
            stepCompletedPending_ = false;
            return false;
        }
        finished_ = true;
        return true;
    default:
        return false;
    }
}

} // namespace kavohost
