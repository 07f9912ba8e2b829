// kavo-oneclick: command line of the one-click library builder.
#include "oneclick.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef KAVO_TOOLS_VERSION
// Used when the build defines no version.
#define KAVO_TOOLS_VERSION "0.0.0"
#endif

namespace {

// Fixed text that repeats the defaults of oneclick::Request, the kind names of ParseKind and the
// exit statuses of main, so a change to one of those needs a change here too.
const char* kHelp =
    "kavo-oneclick: builds a one-click download library: a copy of the library file with the\n"
    "packages, the partition table and the options inside it, which a host flashes without\n"
    "naming any package.\n"
    "\n"
    "usage: kavo-oneclick --library FILE --output FILE [options]\n"
    "\n"
    "Options:\n"
    "  --library FILE      the download library to copy (Kavo3Home.dll or libkavo3home.so)\n"
    "  --output FILE       the one-click library to write\n"
    "  --slot0 FILE        package of slot 0 (written by partition)\n"
    "  --slot1 FILE        package of slot 1 (written as it is, without partition data)\n"
    "  --slot2 FILE        package of slot 2 (written by partition)\n"
    "  --kind0 KIND, --kind1 KIND, --kind2 KIND\n"
    "                      the package's kind: tar, raw, md5 or a number (default: from the\n"
    "                      last three letters of its name)\n"
    "  --name0 NAME, --name1 NAME, --name2 NAME\n"
    "                      the package name stored in the library (default: the file name)\n"
    "  --pit FILE          the partition-table file to carry\n"
    "  --repartition N     nonzero: write the partition table before the firmware (default 0)\n"
    "  --param-a N         first value of every end-of-group request (default 0)\n"
    "  --param-b N         second value of every end-of-group request (default 0)\n"
    "  --extra-end N       nonzero: the session ends with a second end request (default 1)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n"
    "Numbers are decimal or 0x hex.\n"
    "\n"
    "It prints where each package and the table lie inside the output.\n"
    "\n"
    "Examples:\n"
    "  kavo-oneclick --library Kavo3Home.dll --output Kavo3Home-phone.dll \\\n"
    "      --slot0 firmware.tar.md5 --slot1 modem.bin --pit phone.pit --repartition 1\n"
    "\n"
    "Exit codes:\n"
    "  0    the one-click library was written\n"
    "  1    a file cannot be read or written, or does not fit the library's trailer\n"
    "  2    bad command line\n";

// Goes to stderr, so that stdout holds nothing but the requested listing. Callers then return 2.
void Usage() {
    std::fputs("usage: kavo-oneclick --library FILE --output FILE [options]\n"
               "Run kavo-oneclick --help for the options.\n",
               stderr);
}

// Converts the whole string or fails, leaving *v untouched. Base 0 lets the prefix choose the
// base: "0x10" gives 16 and "-1" gives -1.
bool ParseInt(const char* s, int32_t* v) {
    char* end = nullptr;
    const long long x = std::strtoll(s, &end, 0);
    // end == s catches an empty string or one without digits, and *end catches trailing text as in
    // "12x". Values too large for strtoll come back as its limits, which lie outside the 32-bit
    // range and so fail the same test as 3000000000.
    if (end == s || *end != '\0' || x < INT32_MIN || x > INT32_MAX)
        return false;
    *v = int32_t(x);
    return true;
}

// Maps the three names to the numbers stored in the trailer and takes other kinds as plain numbers
// that fit 16 bits. "0" is accepted here; main refuses it.
bool ParseKind(const std::string& s, uint16_t* kind) {
    if (s == "tar")
        *kind = 1;
    else if (s == "raw")
        *kind = 2;
    else if (s == "md5")
        *kind = 3;
    else {
        int32_t v = 0;
        if (!ParseInt(s.c_str(), &v) || v < 0 || v > 0xFFFF)
            return false;
        *kind = uint16_t(v);
    }
    return true;
}

} // namespace

// Fills a Request from the arguments, lets Build do the work and prints the Layout it returns.
// Options are handled from left to right, so a repeated option keeps its last value, and a bad one
// ends the program before a later --help is seen.
int main(int argc, char** argv) {
    oneclick::Request r;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // The options without a value must be handled before the check for a following argument,
        // or a lone --help would be refused.
        if (opt == "--help" || opt == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (opt == "--version") {
            std::printf("kavo-oneclick %s\n", KAVO_TOOLS_VERSION);
            return 0;
        }
        // From here on every option takes a value, so a last argument standing alone is an error,
        // known option or not.
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        // Takes the next argument as it is, even one that starts with dashes, and moves i past it.
        const char* value = argv[++i];
        bool ok = true;
        // The numbered options must be exactly seven characters long with a last digit from 0 to
        // 2, which becomes the slot index: "--slot2" sets slots[2], while "--slot3" falls through
        // to the final else. A kind of 0 is refused because Build reads 0 as "tell it from the
        // name".
        if (opt == "--library")
            r.library = value;
        else if (opt == "--output")
            r.output = value;
        else if (opt == "--pit")
            r.pit = value;
        else if (opt.size() == 7 && opt.rfind("--slot", 0) == 0 && opt[6] >= '0' && opt[6] <= '2')
            r.slots[opt[6] - '0'].path = value;
        else if (opt.size() == 7 && opt.rfind("--kind", 0) == 0 && opt[6] >= '0' && opt[6] <= '2')
            ok = ParseKind(value, &r.slots[opt[6] - '0'].kind) && r.slots[opt[6] - '0'].kind;
        else if (opt.size() == 7 && opt.rfind("--name", 0) == 0 && opt[6] >= '0' && opt[6] <= '2')
            r.slots[opt[6] - '0'].name = value;
        else if (opt == "--repartition")
            ok = ParseInt(value, &r.repartition);
        else if (opt == "--param-a")
            ok = ParseInt(value, &r.transferParamA);
        else if (opt == "--param-b")
            ok = ParseInt(value, &r.transferParamB);
        else if (opt == "--extra-end")
            ok = ParseInt(value, &r.extraEndRequest);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "kavo-oneclick: bad option %s %s\n", opt.c_str(), value);
            Usage();
            return 2;
        }
    }
    oneclick::Layout layout;
    std::string error;
    // Also reports a missing --library or --output, which the loop above does not check; that
    // gives status 1, not 2.
    if (!oneclick::Build(r, &layout, &error)) {
        std::fprintf(stderr, "kavo-oneclick: %s\n", error.c_str());
        return 1;
    }
    // Unused slots keep size 0 from the Layout's defaults and are left out, as is a package whose
    // file is empty.
    for (int k = 0; k < 3; ++k)
        if (layout.size[k] != 0)
            std::printf("slot %d: %s kind %u at %d, %d bytes\n", k, layout.name[k].c_str(),
                        unsigned(layout.kind[k]), layout.offset[k], layout.size[k]);
    if (layout.pitSize != 0)
        std::printf("partition table at %d, %d bytes\n", layout.pitOffset, layout.pitSize);
    return 0;
}
