/*
 * Checks the wrap-around order of 16- and 8-bit sequence numbers, then the little-endian store,
 * load and append helpers.
 */
#include "base/serial_arithmetic.h"

#include <gtest/gtest.h>

#include "base/little_endian.h"

namespace {

TEST(SerialArithmetic, SixteenBitOrderAcrossTheWrap) {
    struct Case {
        uint16_t a, b;
        bool before;
    };
    // Here, before means b lies 1 to 32768 steps ahead of a modulo 65536. For example, 65535 to 0
    // is one step and 0 to 32767 is 32767 steps, but 0 to 32769 is 32769 steps, so that case is
    // false.
    const Case cases[] = {
        {0, 1, true},          {1, 0, false},          {5, 5, false},
        {65535, 0, true},      {0, 65535, false},      {65000, 100, true},
        {100, 65000, false},   {0, 32767, true},       {0, 32769, false},
        {65535, 32767, true},  {65535, 32768, false},
        // Exactly half the space apart, each counts as before the other.
        {0, 32768, true},      {32768, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hv::seq16Before(c.a, c.b), c.before) << c.a << " before " << c.b;
}

// seq16Newer(x, last) holds when x is 1 to 32768 steps past last: from 0xFFFF, 32767 is 32768
// steps on and newer, while 32768 is 32769 steps on and is not.
TEST(SerialArithmetic, NewerThanLastDeliveredIsTheNextHalfOfTheSpace) {
    // From the start value 0xFFFF, 0 is the first newer number.
    EXPECT_TRUE(hv::seq16Newer(0, 0xFFFF));
    EXPECT_TRUE(hv::seq16Newer(32767, 0xFFFF));
    EXPECT_FALSE(hv::seq16Newer(32768, 0xFFFF));
    EXPECT_FALSE(hv::seq16Newer(0xFFFF, 0xFFFF));
    EXPECT_FALSE(hv::seq16Newer(0xFFFE, 0xFFFF));
    // After 65,535 comes 0, which is newer.
    EXPECT_TRUE(hv::seq16Newer(0, 65535));
    EXPECT_TRUE(hv::seq16Newer(1, 65534));
    EXPECT_FALSE(hv::seq16Newer(65534, 1));
}

// The 8-bit forms split 256 the same way: 128 is newer than 0 at exactly 128 steps, 129 is not,
// and 250 is 9 steps before 3.
TEST(SerialArithmetic, EightBitGenerations) {
    // A fresh slot has generation 255; generation 0 is newer.
    EXPECT_TRUE(hv::seq8Newer(0, 255));
    EXPECT_TRUE(hv::seq8Newer(127, 255));
    EXPECT_TRUE(hv::seq8Newer(128, 0));
    EXPECT_FALSE(hv::seq8Newer(129, 0));
    EXPECT_TRUE(hv::seq8Newer(1, 0));
    EXPECT_FALSE(hv::seq8Newer(0, 0));
    EXPECT_FALSE(hv::seq8Newer(254, 255));
    EXPECT_TRUE(hv::seq8Before(250, 3));
}

// Each store writes the lowest byte at buf[0]; the loads read back what was stored, and the
// appends grow the vector in the same byte order.
TEST(LittleEndian, ReadsAndWritesLowByteFirst) {
    uint8_t buf[8] = {};
    hv::storeLe16(buf, 0x1234);
    EXPECT_EQ(buf[0], 0x34);
    EXPECT_EQ(buf[1], 0x12);
    hv::storeLe32(buf, 0x01020304);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[3], 1);
    EXPECT_EQ(hv::loadLe32(buf), 0x01020304u);
    hv::storeLe64(buf, 0x1122334455667788ull);
    EXPECT_EQ(buf[0], 0x88);
    EXPECT_EQ(buf[7], 0x11);
    EXPECT_EQ(hv::loadLe64(buf), 0x1122334455667788ull);
    std::vector<uint8_t> out;
    hv::appendLe16(out, 0xABCD);
    hv::appendLe32(out, 0xFFFFFFFE);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xCD, 0xAB, 0xFE, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
