// The two Windows builds whose programs the tests of the Linux build check and run under Wine:
// the 64-bit one (preset windows) and the 32-bit one (preset windows-x86). Each has its own DLL
// and its own host programs of the same width. The folders and objdump programs come from CMake.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace testwine {

struct WindowsBuild {
    std::string name;      // "x64" or "x86": also the suffix of the test names
    std::string preset;    // the CMake preset that makes it
    std::string dir;       // its build folder
    std::string objdump;   // the mingw-w64 objdump of that width (empty when not installed)
    std::string format;    // what objdump -f says of its files
    int lparamBits;        // the width of LPARAM and of every pointer there
};

// gtest prints a parameter with this.
inline void PrintTo(const WindowsBuild& build, std::ostream* out) {
    *out << build.name;
}

inline std::string Found(const char* program) {
    std::string p = program;
    return p.find("NOTFOUND") != std::string::npos ? std::string() : p;
}

inline std::vector<WindowsBuild> WindowsBuilds() {
    return {
        {"x64", "windows", WINDOWS_BUILD_DIR_X64, Found(WINDOWS_OBJDUMP_X64), "pei-x86-64", 64},
        {"x86", "windows-x86", WINDOWS_BUILD_DIR_X86, Found(WINDOWS_OBJDUMP_X86), "pei-i386", 32},
    };
}

// For a gtest parameter name.
struct WindowsBuildName {
    template <typename Info> std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

} // namespace testwine
