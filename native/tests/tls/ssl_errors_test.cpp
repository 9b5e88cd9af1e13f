// The TLS library's error queue in the library's log.
#include "tls/ssl_errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "log_file_test.h"
#include "log_lines.h"

namespace {

using LogTest = hvtest::LogFileTest;

TEST_F(LogTest, SslErrorsAreLoggedOldestFirstAndDrained) {
    hv::openLog();
    hv::setLogEcho(false);
    ERR_put_error(ERR_LIB_X509, 0, 101, __FILE__, __LINE__);
    ERR_put_error(ERR_LIB_PEM, 0, 102, __FILE__, __LINE__);
    uint32_t oldest = ERR_peek_error();
    uint32_t newest = ERR_peek_last_error();
    hv::logSslErrors();
    EXPECT_EQ(ERR_peek_error(), 0u);

    auto messages = hvtest::isolatedLogMessages();
    ASSERT_EQ(messages.size(), 2u);
    char hex[16];
    snprintf(hex, sizeof hex, "%08" PRIx32, oldest);
    EXPECT_EQ(messages[0].rfind("OpenSSL error: error:" + std::string(hex), 0), 0u) << messages[0];
    snprintf(hex, sizeof hex, "%08" PRIx32, newest);
    EXPECT_EQ(messages[1].rfind("OpenSSL error: error:" + std::string(hex), 0), 0u) << messages[1];
}

}  // namespace
