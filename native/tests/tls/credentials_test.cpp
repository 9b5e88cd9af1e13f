// The certificate and key are checked with OpenSSL's command-line tools, an
// implementation independent of the TLS library that made them.
#include "tls/credentials.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>

#include "file_text.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

constexpr long kValidity = 8640000;

struct Files {
    hvtest::TempDir dir;
    std::string cert = dir.path() + "/cert.pem";
    std::string key = dir.path() + "/key.pem";
};

hvtest::ProcessResult openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return hvtest::runProcess(args, {.timeout = std::chrono::seconds(120)});
}

std::string opensslOut(const std::vector<std::string>& args) {
    hvtest::ProcessResult result = openssl(args);
    EXPECT_EQ(result.exitStatus, 0) << result.describe();
    return result.out;
}

time_t parseOpensslDate(const std::string& text) {
    struct tm utc {};
    const char* end = strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &utc);
    EXPECT_NE(end, nullptr) << text;
    return timegm(&utc);
}

// "name=value" lines of `openssl x509 -dates`.
std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return result;
}

TEST(Credentials, SelfSignedEd25519VersionOneCertificateWithMatchingKey) {
    time_t before = time(nullptr);
    hv::Credentials credentials;
    ASSERT_EQ(hv::createCredentials(credentials), hv::TlsResult::Ok);
    time_t after = time(nullptr);

    EXPECT_EQ(credentials.certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(credentials.keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u)
        << "unencrypted PKCS#8";
    EXPECT_EQ(credentials.certPem.find('\0'), std::string::npos);
    EXPECT_EQ(credentials.certPem.back(), '\n');

    Files files;
    hvtest::writeFile(files.cert, credentials.certPem);
    hvtest::writeFile(files.key, credentials.keyPem);

    std::string text = opensslOut({"x509", "-in", files.cert, "-noout", "-text"});
    EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: ED25519"), std::string::npos) << text;
    EXPECT_NE(text.find("Public Key Algorithm: ED25519"), std::string::npos) << text;
    EXPECT_EQ(text.find("X509v3"), std::string::npos) << "no extensions\n" << text;
    EXPECT_NE(text.find("Issuer: \n"), std::string::npos) << "empty issuer\n" << text;
    EXPECT_NE(text.find("Subject: \n"), std::string::npos) << "empty subject\n" << text;

    auto dates = fields(opensslOut({"x509", "-in", files.cert, "-noout", "-dates"}));
    time_t notBefore = parseOpensslDate(dates["notBefore"]);
    time_t notAfter = parseOpensslDate(dates["notAfter"]);
    EXPECT_GE(notBefore, before - kValidity);
    EXPECT_LE(notBefore, after - kValidity);
    EXPECT_EQ(notAfter - notBefore, 2 * kValidity) << "both ends from the same moment";

    // The certificate verifies with its own key when it is its own anchor.
    hvtest::ProcessResult verify = openssl(
        {"verify", "-no-CAfile", "-no-CApath", "-trusted", files.cert, files.cert});
    EXPECT_EQ(verify.exitStatus, 0) << verify.describe();

    std::string keyText = opensslOut({"pkey", "-in", files.key, "-noout", "-text"});
    EXPECT_NE(keyText.find("ED25519 Private-Key"), std::string::npos) << "(key text withheld)";
    EXPECT_EQ(opensslOut({"pkey", "-in", files.key, "-pubout"}),
              opensslOut({"x509", "-in", files.cert, "-noout", "-pubkey"}));
}

TEST(Credentials, EveryCallMakesANewPair) {
    hv::Credentials first;
    hv::Credentials second;
    ASSERT_EQ(hv::createCredentials(first), hv::TlsResult::Ok);
    ASSERT_EQ(hv::createCredentials(second), hv::TlsResult::Ok);
    EXPECT_NE(first.keyPem, second.keyPem);
    EXPECT_NE(first.certPem, second.certPem);
}

}  // namespace
