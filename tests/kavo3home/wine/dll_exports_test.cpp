// Checks the files of both Windows builds (x64 and x86) with objdump: Kavo3Home.dll exports
// exactly the eight undecorated names, the DLL and the host programs are of the build's width,
// and they need no runtime DLL beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"
#include "windows_builds.h"

namespace {

using kvtest::Exists;
using kvtest::ReadFile;
using kvtest::RunCommand;
using kvtest::SplitLines;
using kvtest::TempDir;
using testwine::WindowsBuild;

// objdump -p (private headers) or -f (file header) of a file, as lines.
std::vector<std::string> Objdump(const WindowsBuild& build, const char* what,
                                 const std::string& file) {
    TempDir dir;
    if (RunCommand({build.objdump, what, file}, dir.Path(), 60000, dir / "headers") != 0) {
        return {};
    }
    return SplitLines(ReadFile(dir / "headers"));
}

// The names of the export table: the lines after "[Ordinal/Name Pointer] Table" up to the
// first empty line, each "\t[   0] Name".
std::vector<std::string> ExportNames(const std::vector<std::string>& headers) {
    std::vector<std::string> names;
    bool inTable = false;
    for (const std::string& line : headers) {
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            inTable = true;
            continue;
        }
        if (!inTable) {
            continue;
        }
        size_t close = line.find(']');
        if (line.find_first_not_of(" \t\r") == std::string::npos || close == std::string::npos) {
            break;
        }
        std::string name = line.substr(close + 1);
        name.erase(0, name.find_first_not_of(' '));
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> ImportedDlls(const std::vector<std::string>& headers) {
    std::vector<std::string> dlls;
    for (const std::string& line : headers) {
        size_t at = line.find("DLL Name: ");
        if (at != std::string::npos) {
            std::string name = line.substr(at + 10);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            dlls.push_back(name);
        }
    }
    std::sort(dlls.begin(), dlls.end());
    return dlls;
}

class Kavo3HomeDll : public testing::TestWithParam<WindowsBuild> {
protected:
    std::string Dll() const {
        return GetParam().dir + "/kavo3home/Kavo3Home.dll";
    }
    std::vector<std::string> Programs() const {
        return {Dll(), GetParam().dir + "/tools/kavo-host/kavo-host.exe",
                GetParam().dir + "/tools/kavo-flash/kavo-flash.exe"};
    }
    // Why the check cannot run; empty when it can.
    std::string MissingTool(const std::vector<std::string>& files) const {
        if (GetParam().objdump.empty()) {
            return "the mingw-w64 objdump for " + GetParam().name + " is not installed";
        }
        for (const std::string& file : files) {
            if (!Exists(file)) {
                return file + " is not built (cmake --preset " + GetParam().preset +
                       " && cmake --build --preset " + GetParam().preset + ")";
            }
        }
        return "";
    }
};

TEST_P(Kavo3HomeDll, ExportsExactlyTheEightUndecoratedNames) {
    // A 32-bit host declares the exports as the public header does (the C calling convention)
    // and finds them with GetProcAddress by these plain names: no "_" before, no "@N" after.
    if (std::string why = MissingTool({Dll()}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> names = ExportNames(Objdump(GetParam(), "-p", Dll()));
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "Kavo_Create",        "Kavo_Destroy",   "Kavo_EndDownload", "Kavo_Init",
        "Kavo_SetBinaryPath", "Kavo_SetOption", "Kavo_SetPitPath",  "Kavo_StartDownload"};
    EXPECT_EQ(names, expected);
}

TEST_P(Kavo3HomeDll, ProgramsAreOfTheBuildsWidth) {
    // A 32-bit host cannot load a 64-bit DLL (nor the other way round): the DLL and the hosts
    // of one build must all be of its format.
    if (std::string why = MissingTool(Programs()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const std::string& file : Programs()) {
        SCOPED_TRACE(file);
        std::string format;
        for (const std::string& line : Objdump(GetParam(), "-f", file)) {
            size_t at = line.find("file format ");
            if (at != std::string::npos) {
                format = line.substr(at + 12);
            }
        }
        EXPECT_EQ(format, GetParam().format);
    }
}

TEST_P(Kavo3HomeDll, NeedsOnlySystemDlls) {
    // The C and C++ runtimes and the thread library are linked in; only Windows' own DLLs are
    // imported.
    const std::vector<std::string> system = {"advapi32.dll", "kernel32.dll", "msvcrt.dll",
                                             "shell32.dll", "user32.dll"};
    if (std::string why = MissingTool(Programs()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const std::string& file : Programs()) {
        SCOPED_TRACE(file);
        std::vector<std::string> imports = ImportedDlls(Objdump(GetParam(), "-p", file));
        EXPECT_FALSE(imports.empty());
        for (const std::string& dll : imports) {
            EXPECT_NE(std::find(system.begin(), system.end(), dll), system.end()) << dll;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Kavo3HomeDll, testing::ValuesIn(testwine::WindowsBuilds()),
                         testwine::WindowsBuildName());

} // namespace
