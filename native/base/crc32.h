// Reflected CRC-32 (polynomial 0xEDB88320). The running value is
// complemented on entry and on exit, so a long input can be checked in parts:
// crc32(crc32(0, a, n), b, m) equals crc32 over a followed by b.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv {

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length);

}  // namespace hv
