// Sequence numbers of the stream protocol wrap: 16-bit stream sequence
// numbers, 8-bit message generations and command sequence numbers. "a before
// b" means the wrapped difference a - b, read as a signed number, is
// negative, so half of the number space lies ahead of every value.
#pragma once

#include <cstdint>

namespace hv {

constexpr bool seq16Before(uint16_t a, uint16_t b) {
    return (static_cast<uint16_t>(a - b) & 0x8000u) != 0;
}

// True when seq lies in the 32,768 numbers after last.
constexpr bool seq16Newer(uint16_t seq, uint16_t last) { return seq16Before(last, seq); }

constexpr bool seq8Before(uint8_t a, uint8_t b) {
    return (static_cast<uint8_t>(a - b) & 0x80u) != 0;
}

constexpr bool seq8Newer(uint8_t value, uint8_t last) { return seq8Before(last, value); }

}  // namespace hv
