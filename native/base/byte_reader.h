// ByteReader: the one way the library reads a wire format. It walks a byte
// range front to back; every read checks that the bytes are there and
// answers false, without moving, when they are not. A decoder therefore
// checks and reads in the same pass and cannot read past what arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace hv {

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    ByteReader(const uint8_t* data, size_t length) : m_bytes(data, length) {}

    size_t remaining() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    // What has not been read yet.
    std::span<const uint8_t> rest() const { return m_bytes; }

    bool readU8(uint8_t& out) {
        if (m_bytes.empty()) return false;
        out = m_bytes[0];
        m_bytes = m_bytes.subspan(1);
        return true;
    }

    // Integers inside the session are little-endian.
    bool readU16le(uint16_t& out) { return readLe(out); }
    bool readU32le(uint32_t& out) { return readLe(out); }
    bool readU64le(uint64_t& out) { return readLe(out); }

    // Ports in the relay protocol keep network order.
    bool readU16be(uint16_t& out) {
        if (m_bytes.size() < 2) return false;
        out = static_cast<uint16_t>((m_bytes[0] << 8) | m_bytes[1]);
        m_bytes = m_bytes.subspan(2);
        return true;
    }

    // The next length bytes as a view into the input.
    bool readBytes(size_t length, std::span<const uint8_t>& out) {
        if (m_bytes.size() < length) return false;
        out = m_bytes.first(length);
        m_bytes = m_bytes.subspan(length);
        return true;
    }

    // The next out.size() bytes copied into out.
    bool copyBytes(std::span<uint8_t> out) {
        if (m_bytes.size() < out.size()) return false;
        if (!out.empty()) std::memcpy(out.data(), m_bytes.data(), out.size());
        m_bytes = m_bytes.subspan(out.size());
        return true;
    }

    // A reader over the next length bytes, which this one steps over.
    bool readReader(size_t length, ByteReader& out) {
        std::span<const uint8_t> bytes;
        if (!readBytes(length, bytes)) return false;
        out = ByteReader(bytes);
        return true;
    }

    bool skip(size_t length) {
        if (m_bytes.size() < length) return false;
        m_bytes = m_bytes.subspan(length);
        return true;
    }

private:
    template <typename Unsigned>
    bool readLe(Unsigned& out) {
        if (m_bytes.size() < sizeof(Unsigned)) return false;
        Unsigned value = 0;
        for (size_t i = 0; i < sizeof(Unsigned); ++i) {
            value = static_cast<Unsigned>(value | (static_cast<Unsigned>(m_bytes[i]) << (8 * i)));
        }
        out = value;
        m_bytes = m_bytes.subspan(sizeof(Unsigned));
        return true;
    }

    std::span<const uint8_t> m_bytes;
};

}  // namespace hv
