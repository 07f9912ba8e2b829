// Tests of the shared text helpers.
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Strnicmp, ComparesExactlyNBytesIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int sign; // -1, 0, 1
    };
    const Case cases[] = {
        {"at+swver", "AT+SWVER", 8, 0},
        {"AT+SWVEX", "AT+SWVER", 7, 0}, // only the first n bytes count
        {"AT+SWVEA", "AT+SWVER", 8, -1},
        {"ATZ", "atz", 3, 0},
        {"b", "A", 1, 1},
        {"\xe9", "a", 1, 1}, // bytes compare as unsigned values
        {"anything", "else", 0, 0},
    };
    for (const auto& c : cases) {
        int r = pm_strnicmp(c.a, c.b, c.n);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(pm_strnicmp("b", "A", 1), 'b' - 'a');
}

} // namespace
