// kavo-pitgen: command line: read a partition-table description, write the table file.
#include "pitgen.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kavo-pitgen DESCRIPTION OUTPUT\n"
                             "  DESCRIPTION: text file ('-' for standard input) with lines\n"
                             "    header <word0>\n"
                             "    count <n>\n"
                             "    entry kind=0 type=1 id=3 attr=0 page=4096 partition=KERNEL "
                             "file=zImage extra=...\n");
        return 2;
    }
    std::string text;
    if (std::string(argv[1]) == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kavo-pitgen: cannot read %s\n", argv[1]);
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    pitgen::Table table;
    std::string error;
    if (!pitgen::Parse(text, &table, &error)) {
        std::fprintf(stderr, "kavo-pitgen: %s\n", error.c_str());
        return 1;
    }
    const auto bytes = pitgen::Serialize(table);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "kavo-pitgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
