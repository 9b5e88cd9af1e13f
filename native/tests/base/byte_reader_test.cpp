// The reader every wire decoder goes through: reads that fit move on, reads
// that do not fit fail and leave the reader where it was.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/byte_reader.h"

namespace {

using hv::ByteReader;

// The reads take 1, 2, 4, 8 and 2 bytes, 17 in all, so the reader ends empty. Bytes 02 03 read as
// little-endian give 0x0302, while the last pair, 10 11, read in network order gives 0x1011.
TEST(ByteReader, ReadsLittleEndianAndNetworkOrderInSequence) {
    const std::array<uint8_t, 17> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                           0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11};
    ByteReader reader(bytes);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    uint16_t be = 0;
    ASSERT_TRUE(reader.readU8(u8));
    ASSERT_TRUE(reader.readU16le(u16));
    ASSERT_TRUE(reader.readU32le(u32));
    ASSERT_TRUE(reader.readU64le(u64));
    ASSERT_TRUE(reader.readU16be(be));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0302);
    EXPECT_EQ(u32, 0x07060504u);
    EXPECT_EQ(u64, 0x0f0e0d0c0b0a0908ull);
    EXPECT_EQ(be, 0x1011);
    EXPECT_TRUE(reader.empty());
}

// Every kind of read at every shortfall: false, and nothing consumed.
TEST(ByteReader, ShortInputFailsWithoutMoving) {
    const std::array<uint8_t, 7> bytes = {1, 2, 3, 4, 5, 6, 7};
    // The available count runs from 0 to 7 over the 7-byte array, so each read size meets both
    // cases: enough bytes and too few. The 8-byte read fails every time.
    for (size_t available = 0; available < 8; ++available) {
        SCOPED_TRACE(available);
        const ByteReader start(bytes.data(), available);
        // Each read starts from its own copy of start, so no read sees bytes another read
        // consumed. On success exactly needs bytes are gone. For example, readU32le with 3 bytes
        // available returns false and leaves 3 remaining.
        auto fails = [&](auto read, size_t needs) {
            ByteReader reader = start;
            const bool ok = read(reader);
            EXPECT_EQ(ok, available >= needs);
            EXPECT_EQ(reader.remaining(), ok ? available - needs : available);
        };
        fails([](ByteReader& r) { uint8_t v; return r.readU8(v); }, 1);
        fails([](ByteReader& r) { uint16_t v; return r.readU16le(v); }, 2);
        fails([](ByteReader& r) { uint16_t v; return r.readU16be(v); }, 2);
        fails([](ByteReader& r) { uint32_t v; return r.readU32le(v); }, 4);
        fails([](ByteReader& r) { uint64_t v; return r.readU64le(v); }, 8);
        fails([](ByteReader& r) { std::span<const uint8_t> v; return r.readBytes(5, v); }, 5);
        fails([](ByteReader& r) { std::array<uint8_t, 6> v{}; return r.copyBytes(v); }, 6);
        fails([](ByteReader& r) { ByteReader v; return r.readReader(3, v); }, 3);
        fails([](ByteReader& r) { return r.skip(4); }, 4);
    }
}

TEST(ByteReader, SubReaderCoversExactlyItsBytes) {
    const std::array<uint8_t, 5> bytes = {9, 8, 7, 6, 5};
    ByteReader reader(bytes);
    ByteReader inner;
    // The inner reader sees 9, 8, 7, and the outer one moves past them to 6, 5.
    ASSERT_TRUE(reader.readReader(3, inner));
    EXPECT_EQ(inner.remaining(), 3u);
    EXPECT_EQ(reader.remaining(), 2u);
    uint32_t tooLong = 0;
    EXPECT_FALSE(inner.readU32le(tooLong));
    std::span<const uint8_t> view;
    // The view points into the original array rather than into a copy of its bytes.
    ASSERT_TRUE(inner.readBytes(3, view));
    EXPECT_EQ(view.data(), bytes.data());
    EXPECT_EQ(reader.rest().front(), 6);
    // Empty reads and copies succeed on empty input, with no source bytes.
    ByteReader empty;
    // A copy into an empty span needs no source bytes, so it succeeds even on a reader with no
    // input.
    EXPECT_TRUE(empty.copyBytes({}));
    EXPECT_TRUE(empty.skip(0));
}

}  // namespace
