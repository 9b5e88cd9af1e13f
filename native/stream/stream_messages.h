// The byte stream's segments and how messages are written into a batch: a
// message is opened with its 5-byte header, filled, and closed, which writes
// its payload size. Segments are [u16 seq][u8 length][bytes], little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/little_endian.h"
#include "stream/datagram_marshaller.h"

namespace hv {

constexpr size_t kMaxSegmentSize = 255;
// [u16 seq][u8 length] in front of every segment's bytes.
constexpr size_t kSegmentHeaderSize = 3;

struct StreamSegment {
    uint16_t seq = 0;
    uint8_t len = 0;
    uint8_t data[kMaxSegmentSize] = {};
};

// Starts a message of the given type in batch; returns where its header is.
inline size_t openMessage(std::vector<uint8_t>& batch, CommandType type) {
    const size_t at = batch.size();
    batch.resize(at + kCommandHeaderSize);
    writeCommandHeader(batch.data() + at, CommandHeader{static_cast<uint8_t>(type), 0});
    return at;
}

inline void closeMessage(std::vector<uint8_t>& batch, size_t at) {
    storeLe32(batch.data() + at + 1, static_cast<uint32_t>(batch.size() - at - kCommandHeaderSize));
}

inline void appendSegment(std::vector<uint8_t>& batch, const StreamSegment& segment) {
    appendLe16(batch, segment.seq);
    batch.push_back(segment.len);
    batch.insert(batch.end(), segment.data, segment.data + segment.len);
}

// Bytes left in batch before limit; 0 when it is full.
inline size_t roomLeft(const std::vector<uint8_t>& batch, size_t limit) {
    return batch.size() < limit ? limit - batch.size() : 0;
}

}  // namespace hv
