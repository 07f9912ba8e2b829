// Linux: VirtualAlloc and VirtualFree on anonymous mappings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "kavo_win32_base.h"

// Each allocation carries its mapping size in a header page in front of the address handed out.

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    if (address != nullptr || size == 0 || (allocationType & MEM_COMMIT) == 0 ||
        protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The header page and the rounding below add less than two pages, so this bound keeps total
    // from wrapping.
    if (size > SIZE_MAX - 2 * page) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // One header page plus the size rounded up to whole pages: with 4096-byte pages, 5000 bytes
    // give 4096 + 8192 = 12288.
    size_t total = page + (size + page - 1) / page * page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *static_cast<size_t*>(base) = total;
    // A whole page is given to the header so that the caller's address stays page-aligned.
    return static_cast<char*>(base) + page;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
    if (address == nullptr || size != 0 || freeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The header lies exactly one page below, so only the very address VirtualAlloc returned leads
    // to the stored size.
    char* base = static_cast<char*>(address) - page;
    size_t total = *reinterpret_cast<size_t*>(base);
    return munmap(base, total) == 0 ? TRUE : FALSE;
}
