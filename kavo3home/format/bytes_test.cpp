// Tests of the little-endian word helpers: bytes in file order whatever the host's order is.
#include "format/bytes.h"

#include <gtest/gtest.h>

namespace {

using namespace kavo::bytes;

// Checks the little-endian load and store helpers against hand-written byte arrays. Each 32-bit
// row runs both ways, loading the bytes and storing the value, through the unsigned and the signed
// forms.
TEST(ByteOrder, WordsAreStoredLowByteFirst) {
    struct Case {
        uint32_t value;
        uint8_t bytes[4];
        int32_t asSigned;
    };
    const Case cases[] = {
        {0x00000000u, {0x00, 0x00, 0x00, 0x00}, 0},
        {0x12345678u, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {0x80000000u, {0x00, 0x00, 0x00, 0x80}, INT32_MIN},
        {0xFFFFFFFEu, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        {0x000000FFu, {0xFF, 0x00, 0x00, 0x00}, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadLe32(c.bytes), c.value) << std::hex << c.value;
        EXPECT_EQ(LoadLe32Signed(c.bytes), c.asSigned) << std::hex << c.value;
        // The store starts at index 1, leaving a 0xAA guard on each side to expose a write outside
        // the four bytes.
        uint8_t stored[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        StoreLe32(stored + 1, c.value);
        EXPECT_EQ(stored[0], 0xAA);
        EXPECT_EQ(stored[5], 0xAA) << "only four bytes are written";
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(stored[1 + i], c.bytes[i]) << std::hex << c.value << " byte " << i;
        uint8_t fromSigned[4] = {};
        // asSigned selects the int32_t overload; -2 must store the same bytes as 0xFFFFFFFE.
        StoreLe32(fromSigned, c.asSigned);
        EXPECT_EQ(LoadLe32(fromSigned), c.value);
    }
}

TEST(ByteOrder, HalfWords) {
    const uint8_t bytes[2] = {0x34, 0x12};
    EXPECT_EQ(LoadLe16(bytes), 0x1234);
    uint8_t stored[2] = {};
    StoreLe16(stored, 0xBEEF);
    EXPECT_EQ(stored[0], 0xEF);
    EXPECT_EQ(stored[1], 0xBE);
}

} // namespace
