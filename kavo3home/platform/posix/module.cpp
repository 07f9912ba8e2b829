// Linux: the library's own module handle and a module's file name (GetModuleFileNameW).
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavo_win32_base.h"

// Finds the loaded file an address belongs to and gives its path as wide text. The own-module
// handle is the load base that dladdr reports for a function in this code. GetModuleFileNameW
// accepts such a handle, walks the loaded objects until a segment contains the address, and
// resolves the name found there. The program, also meant by a null module, gets its path from the
// /proc/self/exe link instead.
HMODULE KavoOwnModuleHandle() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&KavoOwnModuleHandle), &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

namespace {

struct ModuleSearch {
    uintptr_t address;
    bool found;
    bool isProgram;
    std::string path;
};

int FindContainingObject(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        // Segment addresses are relative to the object's load address, so both are added; the end
        // is exclusive.
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (search->address >= start && search->address < start + ph.p_memsz) {
            search->found = true;
            search->isProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            search->path = search->isProgram ? std::string() : std::string(info->dlpi_name);
            // A non-zero result stops dl_iterate_phdr, so the first match stays in the search
            // record.
            return 1;
        }
    }
    return 0;
}

std::string ProgramPath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::string();
    }
    // readlink writes no NUL, so the length must come from its result.
    return std::string(buffer, static_cast<size_t>(n));
}

} // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path;
    if (module == nullptr) {
        path = ProgramPath();
    } else {
        ModuleSearch search{reinterpret_cast<uintptr_t>(module), false, false, std::string()};
        dl_iterate_phdr(&FindContainingObject, &search);
        if (!search.found) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        if (search.isProgram) {
            path = ProgramPath();
        } else {
            char resolved[PATH_MAX];
            // When realpath cannot resolve the name, the loader's own spelling is used.
            path = realpath(search.path.c_str(), resolved) != nullptr ? std::string(resolved)
                                                                      : search.path;
        }
    }
    if (path.empty() || fileName == nullptr || size == 0) {
        SetLastError(path.empty() ? ERROR_GEN_FAILURE : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The explicit length keeps the NUL out of the conversion and of the count; the extra zero
    // element of the vector supplies it.
    int needed =
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::vector<WCHAR> wide(static_cast<size_t>(needed) + 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                        needed);
    DWORD length = static_cast<DWORD>(needed);
    // The NUL needs a unit too: with size 10, nine units fit, while ten are cut to nine and also
    // return 9. Only the last error tells the two apart, hence the ERROR_SUCCESS below.
    if (length >= size) {
        // Cut to size - 1 units plus the NUL, as the system does.
        std::memcpy(fileName, wide.data(), (size - 1) * sizeof(WCHAR));
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size - 1;
    }
    std::memcpy(fileName, wide.data(), (length + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return length;
}
