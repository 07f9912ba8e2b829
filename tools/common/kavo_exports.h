// The download library's eight exports as the host programs resolve them at run time, and the
// one order in which they are looked up.
#pragma once

#include "kavo3home.h"

namespace kavotools {

struct KavoExports {
    decltype(&Kavo_Create) create = nullptr;
    decltype(&Kavo_Init) init = nullptr;
    decltype(&Kavo_SetOption) setOption = nullptr;
    decltype(&Kavo_SetPitPath) setPitPath = nullptr;
    decltype(&Kavo_SetBinaryPath) setBinaryPath = nullptr;
    decltype(&Kavo_StartDownload) startDownload = nullptr;
    decltype(&Kavo_EndDownload) endDownload = nullptr;
    decltype(&Kavo_Destroy) destroy = nullptr;
};

// Calls resolve(name, field) for each export in order and stops at the first false, which it
// returns. A resolver that must see every name (to list all missing ones) returns true always.
template <typename Resolver> bool ResolveExports(KavoExports& e, Resolver&& resolve) {
    return resolve("Kavo_Create", e.create) && resolve("Kavo_Init", e.init) &&
           resolve("Kavo_SetOption", e.setOption) && resolve("Kavo_SetPitPath", e.setPitPath) &&
           resolve("Kavo_SetBinaryPath", e.setBinaryPath) &&
           resolve("Kavo_StartDownload", e.startDownload) &&
           resolve("Kavo_EndDownload", e.endDownload) && resolve("Kavo_Destroy", e.destroy);
}

} // namespace kavotools
