// The test doubles themselves: a device whose test ends before the PC came.
#include "engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace kavotest {
namespace {

// The script waits far longer than any test runs; only the device going away can end it, and
// a test that ended early (an assertion, a wait that ran out) must neither hang on the script
// nor have it outlive what it records into.
TEST(PtyDeviceDouble, ScriptStillWaitingIsReleasedWhenTheDeviceGoes) {
    enum class Outcome { Running, ReadSomething, Released, FailedOtherwise };
    struct Row {
        const char* name;
        bool serveAccepting;
    } rows[] = {{"own script", false}, {"accepting device", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = std::make_shared<Outcome>(Outcome::Running);
        std::vector<std::string> requests = {"never"};
        {
            PtyDevice device(9);
            if (row.serveAccepting) {
                device.ServeAcceptingDevice();
            } else {
                device.Start([outcome](PtyDevice& d) {
                    char greeting[4];
                    const bool got = d.ReadExact(greeting, sizeof(greeting), 3600 * 1000);
                    *outcome = got            ? Outcome::ReadSomething
                               : d.Released() ? Outcome::Released
                                              : Outcome::FailedOtherwise;
                });
            }
            requests = device.Requests();
        }
        if (!row.serveAccepting) {
            EXPECT_EQ(*outcome, Outcome::Released);
        }
        EXPECT_EQ(requests, std::vector<std::string>{});
    }
}

} // namespace
} // namespace kavotest
