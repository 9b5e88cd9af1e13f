// hv_credentials of the real library: capacities, what is written, and what
// is logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dl_library.h"
#include "log_lines.h"

namespace {

using hvtest::isolatedLogMessages;
using hvtest::repeated;

constexpr char kFill = '#';

struct Buffers {
    std::vector<char> key = std::vector<char>(4096, kFill);
    std::vector<char> cert = std::vector<char>(4096, kFill);
    int32_t keyLen = 4096;
    int32_t certLen = 4096;

    int32_t call() {
        return hvtest::hvApi().credentials(key.data(), &keyLen, cert.data(), &certLen);
    }
    std::string keyText() const { return std::string(key.data(), static_cast<size_t>(keyLen)); }
    std::string certText() const { return std::string(cert.data(), static_cast<size_t>(certLen)); }
    bool untouched() const {
        auto filled = [](const std::vector<char>& b) {
            return std::all_of(b.begin(), b.end(), [](char c) { return c == kFill; });
        };
        return filled(key) && filled(cert);
    }
};

class CredentialsDl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(hvtest::hvLoadError(), "");
        HV_REQUIRE_ISOLATED_LOG();
        // Created, so that the log is open and any line would be seen.
        ASSERT_EQ(hvtest::hvApi().create(100, 100, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0),
                  HV_OK);
        base = isolatedLogMessages().size();
    }
    void TearDown() override { hvtest::hvApi().destroy(); }

    std::vector<std::string> newLines() const {
        auto all = isolatedLogMessages();
        return std::vector<std::string>(all.begin() + static_cast<long>(base), all.end());
    }
    size_t base = 0;
};

TEST_F(CredentialsDl, WritesBothTextsWithoutATerminatorOrALogLine) {
    Buffers first;
    ASSERT_EQ(first.call(), HV_OK);
    EXPECT_EQ(first.keyText().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(first.certText().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(first.key[static_cast<size_t>(first.keyLen)], kFill) << "no NUL after the key";
    EXPECT_EQ(first.cert[static_cast<size_t>(first.certLen)], kFill) << "no NUL after the cert";

    Buffers second;
    ASSERT_EQ(second.call(), HV_OK);
    EXPECT_NE(first.keyText(), second.keyText());
    EXPECT_NE(first.certText(), second.certText());
    EXPECT_EQ(newLines(), std::vector<std::string>{});
}

TEST_F(CredentialsDl, CapacitiesMustHoldEachText) {
    Buffers probe;
    ASSERT_EQ(probe.call(), HV_OK);
    const int32_t keyLength = probe.keyLen;  // an Ed25519 key always has the same length
    const int32_t certLength = probe.certLen;

    // Exactly the key's length and room for any certificate succeeds.
    Buffers exact;
    exact.keyLen = keyLength;
    ASSERT_EQ(exact.call(), HV_OK);
    EXPECT_EQ(exact.keyLen, keyLength);

    struct Case {
        const char* what;
        int32_t keyCapacity;
        int32_t certCapacity;
    } cases[] = {
        {"key one byte short", keyLength - 1, 4096},
        {"certificate far too short", 4096, certLength / 2},
        {"negative key capacity", -1, 4096},
    };
    for (const Case& c : cases) {
        Buffers short_;
        short_.keyLen = c.keyCapacity;
        short_.certLen = c.certCapacity;
        EXPECT_EQ(short_.call(), HV_ERROR) << c.what;
        EXPECT_EQ(short_.keyLen, c.keyCapacity) << c.what;
        EXPECT_EQ(short_.certLen, c.certCapacity) << c.what;
        EXPECT_TRUE(short_.untouched()) << c.what;
    }
    EXPECT_EQ(newLines(), repeated("hv_credentials called with not enough capacity in output strings.", 3));
}

TEST_F(CredentialsDl, NullBuffersOrLengthsFailWithALine) {
    Buffers b;
    int32_t len = 4096;
    const hvtest::HvApi& api = hvtest::hvApi();
    EXPECT_EQ(api.credentials(nullptr, &len, b.cert.data(), &b.certLen), HV_ERROR);
    EXPECT_EQ(api.credentials(b.key.data(), nullptr, b.cert.data(), &b.certLen), HV_ERROR);
    EXPECT_EQ(api.credentials(b.key.data(), &b.keyLen, nullptr, &len), HV_ERROR);
    EXPECT_EQ(api.credentials(b.key.data(), &b.keyLen, b.cert.data(), nullptr), HV_ERROR);
    EXPECT_TRUE(b.untouched());
    EXPECT_EQ(newLines(), repeated("hv_credentials called with a NULL buffer or length.", 4));
}

}  // namespace
