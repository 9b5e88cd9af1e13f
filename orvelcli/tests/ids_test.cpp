// Deployment ids decoded into 16 bytes and written as download links.
#include <gtest/gtest.h>

#include "cmd/ids.h"

namespace orvelcli::cmd {
namespace {

// Renders the bytes as lower-case hex, two digits per byte with the high nibble first, to compare
// with the expected strings.
std::string hex(const IdBytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto v : b) {
        out += digits[v >> 4];
        out += digits[v & 0xF];
    }
    return out;
}

TEST(Ids, WorkedExamples) {
    struct Case {
        std::string id, bytes, base58;
    };
    // Each id must decode to 16 bytes (32 hex digits). Its download link is the base, a "/", and
    // the listed text. The last case is the largest accepted value: its bytes are all ff, and
    // raising its last character by one gives "decoded value too large".
    const std::vector<Case> cases = {
        {"dep_" + std::string(22, '0'), std::string(32, '0'), std::string(16, '1')},
        {"dep_" + std::string(21, '0') + "1", std::string(31, '0') + "1", std::string(15, '1') + "2"},
        {"dep_1000000000000000000000", "20db5ae453a9690b6bf0d0b753e00000", "54KmpQvbYqKzyu8n5fhe9V"},
        {"dep_7n42DGM5Tflk9n8mt7Fhc7", "ffffffffffffffffffffffffffffffff", "YcVfxkQb6JRzqk5kF2tNLv"},
    };
    for (const auto& c : cases) {
        auto bytes = decodeIDBytes("dep", c.id);
        ASSERT_TRUE(bytes) << c.id << ": " << bytes.error->message;
        EXPECT_EQ(hex(*bytes.value), c.bytes);
        auto url = deploymentDownloadURL("https://download.example", c.id);
        ASSERT_TRUE(url);
        EXPECT_EQ(*url.value, "https://download.example/" + c.base58);
    }
}

TEST(Ids, Errors) {
    // Checks run in this order: prefix (case-sensitive), then length, then characters. The length
    // is counted in bytes: 20 '1's plus "é" (2 bytes) passes as 22 and then fails as a character.
    // That character is quoted whole. A lone 0xff byte is quoted as U+FFFD. deploymentDownloadURL
    // reports the same messages as decodeIDBytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dep_7n42DGM5Tflk9n8mt7Fhc8", "decoded value too large"},
        {"dep_" + std::string(22, 'z'), "decoded value too large"},
        {"agent_7n42DGM5Tflk9n8mt7Fhc7", "invalid id prefix: expected \"dep_\""},
        {"DEP_7n42DGM5Tflk9n8mt7Fhc7", "invalid id prefix: expected \"dep_\""},
        {"dep", "invalid id prefix: expected \"dep_\""},
        {"dep_" + std::string(21, '1'), "invalid id length: expected 22 chars, got 21"},
        {"dep_" + std::string(23, '1'), "invalid id length: expected 22 chars, got 23"},
        {"dep_" + std::string(21, '1') + "-", "invalid base62 character: -"},
        {"dep_" + std::string(20, '1') + "\xc3\xa9", "invalid base62 character: \xc3\xa9"},
        {"dep_" + std::string(21, '1') + "\xff", "invalid base62 character: \xef\xbf\xbd"},
        // An invalid character is reported even after the value overflowed.
        {"dep_" + std::string(21, 'z') + "!", "invalid base62 character: !"},
    };
    for (const auto& [id, message] : cases) {
        auto bytes = decodeIDBytes("dep", id);
        ASSERT_FALSE(bytes) << id;
        EXPECT_EQ(bytes.error->message, message);
        auto url = deploymentDownloadURL("https://d", id);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error->message, message);
    }
}

TEST(Ids, BaseIsUsedAsItIs) {
    // The base is not trimmed, so its trailing slash plus the added "/" gives "//".
    auto url = deploymentDownloadURL("https://d/", "dep_" + std::string(22, '0'));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url.value, "https://d//1111111111111111");
}

}  // namespace
}  // namespace orvelcli::cmd
