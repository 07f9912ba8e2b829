// Checks the Windows build's files with objdump: Kavo3Home.dll exports exactly the eight
// undecorated names, and the DLL and kavo-host.exe need no runtime DLL beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::Exists;
using kvtest::ReadFile;
using kvtest::RunCommand;
using kvtest::SplitLines;
using kvtest::TempDir;

const std::string kWindowsBuild = KAVO3HOME_WINDOWS_BUILD_DIR;
const std::string kObjdump = KAVO3HOME_MINGW_OBJDUMP;

std::string Dll() {
    return kWindowsBuild + "/kavo3home/Kavo3Home.dll";
}
std::string HostExe() {
    return kWindowsBuild + "/tools/kavo-host/kavo-host.exe";
}

// objdump -p of a file, as lines.
std::vector<std::string> PrivateHeaders(const std::string& file) {
    TempDir dir;
    if (RunCommand({kObjdump, "-p", file}, dir.Path(), 60000, dir / "headers") != 0) {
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

// Why the check cannot run; empty when it can.
std::string MissingTool(const std::string& file) {
    if (kObjdump.empty() || kObjdump.find("NOTFOUND") != std::string::npos) {
        return "x86_64-w64-mingw32-objdump is not installed";
    }
    if (!Exists(file)) {
        return file + " is not built (cmake --preset windows && cmake --build --preset windows, "
                      "or set KAVO3HOME_WINDOWS_BUILD_DIR)";
    }
    return "";
}

TEST(Kavo3HomeDll, ExportsExactlyTheEightUndecoratedNames) {
    if (std::string why = MissingTool(Dll()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> names = ExportNames(PrivateHeaders(Dll()));
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "Kavo_Create",        "Kavo_Destroy",   "Kavo_EndDownload", "Kavo_Init",
        "Kavo_SetBinaryPath", "Kavo_SetOption", "Kavo_SetPitPath",  "Kavo_StartDownload"};
    EXPECT_EQ(names, expected);
}

TEST(Kavo3HomeDll, NeedsOnlySystemDlls) {
    // The C and C++ runtimes and the thread library are linked in; only Windows' own DLLs are
    // imported.
    const std::vector<std::string> system = {"advapi32.dll", "kernel32.dll", "msvcrt.dll",
                                             "user32.dll"};
    for (const std::string& file : {Dll(), HostExe()}) {
        if (std::string why = MissingTool(file); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    for (const std::string& file : {Dll(), HostExe()}) {
        SCOPED_TRACE(file);
        std::vector<std::string> imports = ImportedDlls(PrivateHeaders(file));
        EXPECT_FALSE(imports.empty());
        for (const std::string& dll : imports) {
            EXPECT_NE(std::find(system.begin(), system.end(), dll), system.end()) << dll;
        }
    }
}

} // namespace
