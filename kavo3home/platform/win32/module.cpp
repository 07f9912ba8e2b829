// Windows: the library's own module handle, and the DLL entry point.
// The entry point starts and ends the framework (application object's InitInstance/ExitInstance).
#include "platform/framework_internal.h"

HMODULE KavoOwnModuleHandle() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&KavoOwnModuleHandle), &module)) {
        return nullptr;
    }
    return module;
}

// Used only when this code is linked into a DLL; a program never calls it.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        KavoFrameworkAttach(instance);
        break;
    case DLL_PROCESS_DETACH:
        KavoFrameworkDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
