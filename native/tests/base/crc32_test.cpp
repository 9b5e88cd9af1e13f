/*
 * Checks hv::crc32 against the standard check value of "123456789", both in one call and chained
 * through the seed, and on empty input.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crc32, StandardCheckValueInOneGoAndInParts) {
    const std::string input = "123456789";
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    EXPECT_EQ(hv::crc32(0, data, input.size()), 0xCBF43926u);
    EXPECT_EQ(hv::crc32(hv::crc32(0, data, 4), data + 4, 5), 0xCBF43926u);
    EXPECT_EQ(hv::crc32(0, nullptr, 0), 0u);
}

}  // namespace
