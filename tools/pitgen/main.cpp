// kavo-pitgen: command line: read a partition-table description, write the table file.
#include "pitgen.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#ifndef KAVO_TOOLS_VERSION
// Used when the build defines no version.
#define KAVO_TOOLS_VERSION "0.0.0"
#endif

namespace {

// The short form, printed to stderr when the argument count is wrong; kHelp goes to stdout because
// it was asked for.
const char* kUsage = "usage: kavo-pitgen DESCRIPTION OUTPUT\n"
                     "       kavo-pitgen --help | --version\n";

// Describes the line format that pitgen::Parse reads, so the two must be changed together.
const char* kHelp =
    "kavo-pitgen: writes a partition-table (PIT) file, as the download library and kavo-flash\n"
    "read it, from a small text description.\n"
    "\n"
    "usage: kavo-pitgen DESCRIPTION OUTPUT\n"
    "\n"
    "Arguments:\n"
    "  DESCRIPTION   the description: a text file, or - for standard input\n"
    "  OUTPUT        the partition-table file to write (replaced if it exists)\n"
    "\n"
    "Options:\n"
    "  -h, --help    this text\n"
    "  --version     the version\n"
    "\n"
    "Description lines (blank lines and lines starting with # are ignored):\n"
    "  header N            the header's first word (default 0)\n"
    "  count N             the header's entry count, instead of the number of entries\n"
    "  entry KEY=VALUE...  one entry. Number keys: kind type id attr r1 page r2 offset size;\n"
    "                      name keys: partition file extra. Numbers are decimal or 0x hex and\n"
    "                      may be negative. Names hold at most 32 characters: 31 are written\n"
    "                      with a terminating zero, 32 fill the field without one.\n"
    "  Only kind=0 entries take files; type chooses the transfer-group rule.\n"
    "\n"
    "Examples:\n"
    "  printf 'entry kind=0 type=1 id=3 partition=KERNEL file=zImage\\n' |\n"
    "      kavo-pitgen - phone.pit\n"
    "  kavo-pitgen phone.txt phone.pit && kavo-flash pit phone.pit\n"
    "\n"
    "Exit codes:\n"
    "  0    the file was written\n"
    "  1    the description cannot be read or has an error (the message names the line), or\n"
    "       the output cannot be written\n"
    "  2    bad command line\n";

} // namespace

// Reads the whole description, parses it into a Table and writes the serialized bytes. Bad
// arguments give status 2, and failures to read, parse or write give 1.
int main(int argc, char** argv) {
    // The options count only as the sole argument; with two arguments, the first is taken as a
    // file name whatever it looks like.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("kavo-pitgen %s\n", KAVO_TOOLS_VERSION);
        return 0;
    }
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        std::fputs("Run kavo-pitgen --help for the description format.\n", stderr);
        return 2;
    }
    std::string text;
    if (std::string(argv[1]) == "-") {
        // Reads until the end of the input, so from a terminal nothing happens before the input is
        // closed.
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        // Binary mode passes the bytes on unchanged, line ends included.
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kavo-pitgen: cannot read %s\n", argv[1]);
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    pitgen::Table table;
    std::string error;
    // Parsing comes before the output is opened, so a faulty description leaves an existing table
    // file as it was.
    if (!pitgen::Parse(text, &table, &error)) {
        std::fprintf(stderr, "kavo-pitgen: %s\n", error.c_str());
        return 1;
    }
    const auto bytes = pitgen::Serialize(table);
    // A failed open is not tested here: writing to a stream that did not open does nothing and
    // leaves it failed, which the check below catches.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Flushes the buffered bytes, so that the one check after it covers opening, writing and
    // closing. Checked earlier, an error in the final flush would go unnoticed and the program
    // would return 0.
    out.close();
    if (!out) {
        std::fprintf(stderr, "kavo-pitgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
