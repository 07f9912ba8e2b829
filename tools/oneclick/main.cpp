// kavo-oneclick: command line of the one-click library builder.
#include "oneclick.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: kavo-oneclick --library FILE --output FILE [options]\n"
                 "  --slot0 FILE, --slot1 FILE, --slot2 FILE   packages (slot 1 is sent without\n"
                 "                                             partition data)\n"
                 "  --kind0/1/2 tar|raw|md5|N   package kind (default: by the name's ending)\n"
                 "  --name0/1/2 NAME            stored package name (default: file name)\n"
                 "  --pit FILE                  partition table\n"
                 "  --repartition N  --param-a N  --param-b N  --extra-end N (default 1)\n");
}

bool ParseInt(const char* s, int32_t* v) {
    char* end = nullptr;
    const long long x = std::strtoll(s, &end, 0);
    if (end == s || *end != '\0' || x < INT32_MIN || x > INT32_MAX)
        return false;
    *v = int32_t(x);
    return true;
}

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

int main(int argc, char** argv) {
    oneclick::Request r;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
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
    if (!oneclick::Build(r, &layout, &error)) {
        std::fprintf(stderr, "kavo-oneclick: %s\n", error.c_str());
        return 1;
    }
    for (int k = 0; k < 3; ++k)
        if (layout.size[k] != 0)
            std::printf("slot %d: %s kind %u at %d, %d bytes\n", k, layout.name[k].c_str(),
                        unsigned(layout.kind[k]), layout.offset[k], layout.size[k]);
    if (layout.pitSize != 0)
        std::printf("partition table at %d, %d bytes\n", layout.pitOffset, layout.pitSize);
    return 0;
}
