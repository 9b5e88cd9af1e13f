// A fuzz input read front to back, for targets whose input is a script of
// steps: every read past the end gives zeros or fewer bytes, so any input is
// a complete script, and a seed can be written out by hand in the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv_fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_rest(data, size) {}

    bool empty() const { return m_rest.empty(); }
    std::size_t remaining() const { return m_rest.size(); }

    std::uint8_t u8() {
        if (m_rest.empty()) return 0;
        const std::uint8_t v = m_rest[0];
        m_rest = m_rest.subspan(1);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | (static_cast<std::uint32_t>(u16()) << 16)); }

    // Up to n bytes.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        const std::size_t take = std::min(n, m_rest.size());
        std::vector<std::uint8_t> out(m_rest.begin(), m_rest.begin() + static_cast<std::ptrdiff_t>(take));
        m_rest = m_rest.subspan(take);
        return out;
    }
    // A length byte, then that many bytes (fewer at the end).
    std::vector<std::uint8_t> sized() { return bytes(u8()); }
    std::vector<std::uint8_t> rest() { return bytes(m_rest.size()); }

private:
    std::span<const std::uint8_t> m_rest;
};

}  // namespace hv_fuzz
