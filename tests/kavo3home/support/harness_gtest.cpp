// The harness inside GoogleTest: a report a child left fails the running test.
#include "harness.h"

#include <gtest/gtest.h>

namespace kvtest {

void OnChildReport(const std::string& program, const std::string& path,
                   const std::string& reports) {
    ADD_FAILURE() << program << " reported (in " << path << "):\n" << reports;
}

} // namespace kvtest
