// The station on Windows: not available. The library always takes the first download port of
// the registry's serial-port map, which belongs to the system; a worker cannot be given a map
// of its own phone, so several workers would all take the same port.
#include "station.h"

namespace kavoflash {

int RunStation(const StationRequest&, Renderer& renderer) {
    renderer.ToolError(kExitUsage, "--all is not available on Windows.",
                       "The library always takes the first download port of the system's "
                       "serial-port map (the registry), and the tool cannot give each phone's "
                       "run a map of its own. Flash one phone at a time here, or run the "
                       "station on Linux.");
    return kExitUsage;
}

} // namespace kavoflash
