// Tests of the dump part arithmetic and percentages.
#include "format/dump.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace kavo::dump;

// Walks each dump size part by part, checking part lengths and the running percentage, then that
// the parts add up to the size.
TEST(DumpParts, SizesAndPercentages) {
    struct Case {
        uint32_t size;
        std::vector<uint32_t> parts;
        std::vector<int32_t> percents;
    };
    // Truncation shows at 1001: 500 * 100 / 1001 is 49.95, giving 49, and 1000 gives 99. Size 0
    // has no parts, so Percent is not called with a zero divisor.
    const Case cases[] = {
        {499, {499}, {100}},
        {500, {500}, {100}},
        {1000, {500, 500}, {50, 100}},
        {1001, {500, 500, 1}, {49, 99, 100}},
        {1, {1}, {100}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(PartCount(c.size), c.parts.size()) << c.size;
        uint32_t done = 0;
        for (uint32_t i = 0; i < PartCount(c.size); ++i) {
            EXPECT_EQ(PartLength(c.size, i), c.parts[i]) << c.size << " part " << i;
            done += PartLength(c.size, i);
            EXPECT_EQ(Percent(done, c.size), c.percents[i]) << c.size << " part " << i;
        }
        EXPECT_EQ(done, c.size);
    }
}

} // namespace
