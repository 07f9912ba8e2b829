// The simulator's single-threaded event loop: each part lists the descriptors it waits on.
#pragma once

#include <functional>
#include <vector>

namespace phonesim {

struct Watch {
    int fd;
    short events;
    std::function<void(short revents)> on_ready;
};

using WatchList = std::vector<Watch>;

// Bumped by any part that closes or reorders the descriptors it listed; the loop then stops
// dispatching the rest of that round, whose entries may name stale descriptors.
inline unsigned loop_epoch = 0;

} // namespace phonesim
