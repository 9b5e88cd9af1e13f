// Recognisable test payloads: size bytes that start at seed and run through
// 23 values, so that a cut, a merge or a shift shows.
#pragma once

#include <cstddef>
#include <string>

namespace hvtest {

inline std::string bytePattern(size_t size, char seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return out;
}

}  // namespace hvtest
