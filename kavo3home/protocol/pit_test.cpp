// Tests of partition-table bounds and name copying.
#include "protocol/pit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace kavo::pit;

std::vector<uint8_t> Table(int32_t count, uint32_t size) {
    std::vector<uint8_t> t(size, 0);
    if (size >= 8)
        std::memcpy(t.data() + 4, &count, 4);
    return t;
}

TEST(PitBounds, UsableEntryCount) {
    struct Case {
        int32_t count;
        uint32_t size;
        uint32_t usable;
    };
    const Case cases[] = {
        {3, 28 + 3 * 132, 3},   {0, 28 + 3 * 132, 0},       {-5, 28 + 3 * 132, 0},
        {10, 28 + 3 * 132, 3},  {10, 28 + 3 * 132 + 131, 3}, {2, 28 + 2 * 132 - 1, 1},
        {1, 28, 0},             {1, 27, 0},                 {INT32_MAX, 1000, 7},
        {2, 28 + 3 * 132, 2},
    };
    for (const auto& c : cases) {
        const auto t = Table(c.count, c.size);
        EXPECT_EQ(UsableEntryCount(t.data(), c.size), c.usable) << c.count << "/" << c.size;
    }
}

TEST(PitBounds, CopyNameCutsUnterminatedFields) {
    struct Case {
        std::vector<char> field;
        std::string expected;
    };
    std::vector<char> full(32, 'A');
    std::vector<char> exact(32, 0);
    std::memset(exact.data(), 'B', 31);
    std::vector<char> shortName(32, 0);
    std::memcpy(shortName.data(), "boot", 4);
    shortName[10] = 'X'; // bytes behind the zero must not leak into the copy
    const Case cases[] = {
        {full, std::string(31, 'A')},
        {exact, std::string(31, 'B')},
        {shortName, "boot"},
        {std::vector<char>(32, 0), ""},
    };
    for (const auto& c : cases) {
        char dst[32];
        std::memset(dst, 0x55, sizeof dst);
        CopyName(dst, c.field.data());
        EXPECT_EQ(std::string(dst), c.expected);
        for (size_t i = c.expected.size(); i < 32; ++i)
            EXPECT_EQ(dst[i], 0) << "byte " << i;
    }
}

} // namespace
