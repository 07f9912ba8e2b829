// Checks of a flashing run before the port search (portable).
#include "preflight.h"

#include "flash_monitor.h"
#include "package_reader.h"
#include "text.h"

namespace kavoflash {

// Stops a run that is bound to fail before it starts. One function turns away a filled slot 3; the
// other reads the given packages in slot order and ends at the first one it cannot accept. Both
// leave the explanation to the renderer and return the exit code, where kExitOk means the run may
// go on.
int RefuseSlot3(const std::array<std::string, 4>& packages, Renderer& renderer) {
    if (packages[3].empty())
        return kExitOk;
    renderer.ToolError(kExitUsage,
                       "--slot3 cannot be flashed: the library checks a slot 3 "
                       "package but has no transfer for it.",
                       "A run with it would write slots 0 to 2 and then fail. Give the package "
                       "as --slot0 or --slot2 (written by partition) or --slot1 (written as it "
                       "is); kavo-flash list " +
                           packages[3] + " shows what it holds.");
    return kExitUsage;
}

int CheckPackagesBeforeSearch(const std::array<std::string, 4>& packages, Renderer& renderer) {
    size_t checked = 0, md5 = 0;
    for (size_t slot = 0; slot < packages.size(); ++slot) {
        const std::string& path = packages[slot];
        if (path.empty())
            continue;
        const std::string which = "The package of slot " + std::to_string(slot);
        PackageListing listing;
        std::string error;
        if (!ListPackage(path, listing, error)) {
            renderer.ToolError(kExitPackageCheck, which + " cannot be used: " + error + ".",
                               "Nothing was sent to the phone; no port was searched.");
            return kExitPackageCheck;
        }
        // An unset md5Matches passes here; a present false ends the run. Testing the optional
        // first keeps the dereference valid.
        if (listing.md5Matches && !*listing.md5Matches) {
            renderer.ToolError(kExitPackageCheck,
                               "MD5 check failed: Package " + path +
                                   " does not match its MD5 line.",
                               "The package was changed or damaged after its MD5 line was "
                               "written (computed " +
                                   listing.computedMd5 + ", expected " + listing.expectedMd5 +
                                   "); nothing was sent to the phone. Get or build the package "
                                   "again.");
            return kExitPackageCheck;
        }
        std::vector<std::string> refusals = listing.warnings;
        // A package in slot 1 that has name warnings and no others therefore ends up with an empty
        // list and passes. The general warnings stay in front, so refusals[0] below names one of
        // them when there is one.
        if (slot == 0 || slot == 2)
            refusals.insert(refusals.end(), listing.nameWarnings.begin(),
                            listing.nameWarnings.end());
        if (!refusals.empty()) {
            renderer.ToolError(kExitPackageCheck, which + " would be refused: " + refusals[0] + ".",
                               "kavo-flash list " + path +
                                   " shows the whole package; nothing was sent to the phone.");
            return kExitPackageCheck;
        }
        ++checked;
        // A mismatch has already returned, so a set optional means a match here. Two packages of
        // which one has a digest result give "Checked 2 packages (MD5 digest matches).".
        md5 += listing.md5Matches ? size_t{1} : size_t{0};
    }
    std::string note =
        "Checked " + std::to_string(checked) + (checked == 1 ? " package" : " packages");
    if (md5)
        note += md5 == 1 ? " (MD5 digest matches)" : " (MD5 digests match)";
    renderer.ToolNote("precheck", note + ".");
    return kExitOk;
}

} // namespace kavoflash
