/*
 * Creates a one-session identity with BoringSSL: a fresh Ed25519 key pair, a self-signed X.509 v3
 * certificate over it, and PEM text of both. check and bioText turn BoringSSL's return codes into
 * std::runtime_error, so makeCredentials either returns a complete Credentials or throws.
 * certificateFromPem reads such PEM text back, and it returns null instead of throwing.
 */
#include "credentials.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace fake_agent {

namespace {

// The BoringSSL calls checked here return exactly 1 on success. Any other value, 0 or negative,
// throws with the step's name.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("credentials: ") + what);
}

// The pointer from BIO_mem_contents points into the BIO, so the text must be copied out before the
// BIO is freed.
std::string bioText(BIO* bio) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  check(BIO_mem_contents(bio, &data, &length), "BIO_mem_contents");
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

Credentials makeCredentials() {
  uint8_t publicKey[32];
  uint8_t privateKey[64];  // seed followed by the public key
  ED25519_keypair(publicKey, privateKey);

  Credentials c;
  // Only the first 32 bytes, the seed, are passed in. The raw-key call derives the public half
  // from the seed.
  c.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey, 32));
  if (!c.key) throw std::runtime_error("credentials: EVP_PKEY_new_raw_private_key");

  c.cert.reset(X509_new());
  if (!c.cert) throw std::runtime_error("credentials: X509_new");
  X509* x = c.cert.get();
  check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&serial), sizeof serial);
  // Shifting right by one clears the top bit, so the serial is always positive and fits in 63
  // bits.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1), "serial");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const uint8_t*>("fake-agent"), -1, -1, 0),
        "subject");
  // Issuer equals subject. Together with signing by its own key, this makes the certificate
  // self-signed.
  check(X509_set_issuer_name(x, name), "issuer");
  // Valid from one day (86400 s) before now until one day after.
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -86400) || !X509_gmtime_adj(X509_getm_notAfter(x), 86400))
    throw std::runtime_error("credentials: validity");
  check(X509_set_pubkey(x, c.key.get()), "X509_set_pubkey");
  // Ed25519 signs the message itself: no digest.
  if (X509_sign(x, c.key.get(), nullptr) <= 0) throw std::runtime_error("credentials: X509_sign");

  bssl::UniquePtr<BIO> certBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certBio.get(), x), "PEM_write_bio_X509");
  c.certPem = bioText(certBio.get());
  bssl::UniquePtr<BIO> keyBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PKCS8PrivateKey(keyBio.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PKCS8PrivateKey");
  c.keyPem = bioText(keyBio.get());
  return c;
}

bssl::UniquePtr<X509> certificateFromPem(const std::string& pem) {
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return nullptr;
  return bssl::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace fake_agent
