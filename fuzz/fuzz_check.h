// The fuzz targets' checks. A property that does not hold prints what broke
// and aborts, which libFuzzer reports as a crash and keeps the input for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hv_fuzz {

// Text for a report: printable ASCII as is, every other byte as \xNN.
inline std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += '"';
    return out;
}

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::abort();
}

}  // namespace hv_fuzz

// detail (a std::string expression) is evaluated only when the check fails.
#define FUZZ_CHECK(condition, detail)                                          \
    do {                                                                       \
        if (!(condition)) ::hv_fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)
