#include "cmd/ids.h"

#include "text/quote.h"
#include "text/utf8.h"

namespace orvelcli::cmd {

namespace {

using orvelapi::Error;
using uint128 = unsigned __int128;

constexpr std::string_view kBase62Alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::size_t kIdDigits = 22;

struct Base62Tables {
    std::array<std::uint8_t, 128> values{};
    std::array<bool, 128> valid{};
};

constexpr Base62Tables makeBase62Tables() {
    Base62Tables t;
    for (std::size_t i = 0; i < kBase62Alphabet.size(); ++i) {
        const auto c = static_cast<unsigned char>(kBase62Alphabet[i]);
        t.values[c] = static_cast<std::uint8_t>(i);
        t.valid[c] = true;
    }
    return t;
}

constexpr Base62Tables kBase62 = makeBase62Tables();

}  // namespace

orvelapi::Result<IdBytes> decodeIDBytes(std::string_view prefix, std::string_view id) {
    using R = orvelapi::Result<IdBytes>;
    const std::string expected = std::string(prefix) + "_";
    if (id.substr(0, expected.size()) != expected) {
        return R::fail(Error{"invalid id prefix: expected " + quote(expected)});
    }
    const std::string_view rest = id.substr(expected.size());
    if (rest.size() != kIdDigits) {
        return R::fail(Error{"invalid id length: expected 22 chars, got " + std::to_string(rest.size())});
    }
    uint128 value = 0;
    bool tooLarge = false;
    const uint128 max = ~uint128{0};
    for (std::size_t i = 0; i < rest.size();) {
        const DecodedRune d = decodeRune(rest, i);
        i += d.width;
        if (d.rune >= 128 || !kBase62.valid[d.rune]) {
            std::string text = "invalid base62 character: ";
            appendUtf8(text, d.rune);
            return R::fail(Error{std::move(text)});
        }
        const unsigned digit = kBase62.values[d.rune];
        // The value is tested only once every character has been read: an
        // invalid character anywhere is reported before an oversized value.
        if (tooLarge || value > (max - digit) / 62) {
            tooLarge = true;
            continue;
        }
        value = value * 62 + digit;
    }
    if (tooLarge) return R::fail(Error{"decoded value too large"});
    IdBytes bytes{};
    for (int i = 15; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return R::ok(bytes);
}

std::string base58Encode(const IdBytes& bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    uint128 value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), kBase58Alphabet[static_cast<std::size_t>(value % 58)]);
        value /= 58;
    }
    return std::string(zeros, '1') + digits;
}

orvelapi::Result<std::string> deploymentDownloadURL(std::string_view base, std::string_view id) {
    auto bytes = decodeIDBytes("dep", id);
    if (!bytes) return orvelapi::Result<std::string>::fail(*bytes.error);
    return orvelapi::Result<std::string>::ok(std::string(base) + "/" + base58Encode(*bytes.value));
}

}  // namespace orvelcli::cmd
