// The checks of a flashing run that need no phone and come before the port search: a package
// the library would refuse fails the run at once instead of after the phone was found (the
// search may last ten minutes). Portable code only.
#pragma once

#include "renderer.h"

#include <array>
#include <string>

namespace kavoflash {

// Slot 3 is analysed by the library but never transferred: a run with it always ends failed
// after slots 0 to 2 were written. Refused before anything starts; exit code 2 or 0.
int RefuseSlot3(const std::array<std::string, 4>& packages, Renderer& renderer);

// Reads every package with the library's readers (tar walk, MD5 line and digest) and refuses
// what the library would refuse: a file that is no tar archive, a member past the end, a name
// too long, an MD5 mismatch; in slots 0 and 2 also members that no partition can name (folders,
// paths). Returns the exit code (kExitPackageCheck) or kExitOk after a note on the renderer.
int CheckPackagesBeforeSearch(const std::array<std::string, 4>& packages, Renderer& renderer);

} // namespace kavoflash
