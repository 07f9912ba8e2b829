#include <gtest/gtest.h>

#include "host_common.h"

#include <vector>

#include "kavo3home.h"

namespace {

// How a host tells the end of a run: the session's "Completed.." after the end notice with no
// error in between means success; errors before the end notice (a refused initialisation
// request the run went on after) do not undo it, an error after it does.
TEST(RunTracker, TellsTheEndOfARun) {
    struct Case {
        const char* what;
        std::vector<unsigned> ids;
        bool completed;
    };
    const unsigned E = DLMSG_ERROR, N = DLMSG_END_NOTICE, C = DLMSG_COMPLETED, L = DLMSG_LOG;
    const Case cases[] = {
        {"success", {L, N, C, C}, true},
        {"refused initialisation request, session ended", {L, E, E, L, N, C, C}, true},
        {"second end request failed", {L, N, E, C}, false},
        {"failed step", {L, E, C}, false},
        {"no end notice", {L, C}, false},
    };
    for (const auto& c : cases) {
        kavohost::RunTracker tracker;
        bool final = false;
        for (unsigned id : c.ids)
            final = tracker.OnMessage(id, 0);
        EXPECT_TRUE(final) << c.what;
        EXPECT_EQ(tracker.SessionCompleted(), c.completed) << c.what;
    }
}

} // namespace
