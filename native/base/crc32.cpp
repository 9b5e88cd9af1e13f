/*
 * Computes CRC-32 through a 256-entry lookup table, which is built once and then used for one byte
 * per step.
 */
#include "base/crc32.h"

#include <array>

namespace hv {

namespace {

std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        // Each entry is the byte's remainder after eight shift-and-reduce steps.
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

}  // namespace

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length) {
    // A function-local static is initialised once, even when threads race to the first call.
    static const std::array<uint32_t, 256> table = makeTable();  // built on first use
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace hv
