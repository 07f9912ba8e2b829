// The eight exported functions and the process-wide state they fill. No exception leaves them.
#include <cstring>
#include <cwchar>
#include <new>

#include "engine/kavo3home_imp.h"
#include "kavo3home.h"

namespace {

DownloadOptions g_options;            // zero when the library is loaded
CKavo3HomeImp* g_interface = nullptr; // the singleton, null until Kavo_Create

// Copies a path into a field of KAVO_PATH_UNITS units. A path that does not fit is refused:
// the field is left empty (so nothing older is used by mistake) and the result is false.
bool CopyPath(WCHAR (&field)[KAVO_PATH_UNITS], const wchar_t* path) {
    const size_t length = std::wcslen(path);
    if (length >= static_cast<size_t>(KAVO_PATH_UNITS)) {
        std::wmemset(field, 0, KAVO_PATH_UNITS);
        return false;
    }
    std::wmemset(field, 0, KAVO_PATH_UNITS);
    std::wmemcpy(field, path, length);
    return true;
}

} // namespace

DownloadOptions* KavoTestOnlyOptions() {
    return &g_options;
}
IKavo3Home* KavoTestOnlyInterface() {
    return g_interface;
}

extern "C" {

bool Kavo_Create(void) {
    if (g_interface == nullptr) {
        g_interface = new (std::nothrow) CKavo3HomeImp();
    }
    return g_interface != nullptr;
}

bool Kavo_Init(void) {
    std::memset(&g_options, 0, sizeof(g_options));
    g_options.extraEndRequest = 1;
    return true;
}

bool Kavo_SetOption(int32_t repartition, int32_t transferParamA, int32_t transferParamB) {
    g_options.repartition = repartition;
    g_options.transferParamA = transferParamA;
    g_options.transferParamB = transferParamB;
    return true;
}

bool Kavo_SetPitPath(const wchar_t* path) {
    if (path == nullptr) {
        return true;
    }
    return CopyPath(g_options.pitPath, path);
}

bool Kavo_SetBinaryPath(const wchar_t* slot0, const wchar_t* slot1, const wchar_t* slot2,
                        const wchar_t* slot3) {
    const wchar_t* paths[KAVO_PACKAGE_SLOTS] = {slot0, slot1, slot2, slot3};
    bool ok = true;
    for (int slot = 0; slot < KAVO_PACKAGE_SLOTS; ++slot) {
        if (paths[slot] == nullptr) {
            continue;
        }
        g_options.pathSet[slot] = 1;
        if (!CopyPath(g_options.paths[slot], paths[slot])) {
            ok = false;
        }
    }
    return ok;
}

bool Kavo_StartDownload(HWND hostWindow, int32_t unused) {
    if (g_interface == nullptr) {
        return false;
    }
    g_interface->PreparePort(hostWindow, unused);
    return g_interface->StartDownload(&g_options);
}

bool Kavo_EndDownload(void) {
    if (g_interface == nullptr) {
        return false;
    }
    return g_interface->EndDownload();
}

bool Kavo_Destroy(void) {
    delete g_interface;
    g_interface = nullptr;
    return true;
}

} // extern "C"
