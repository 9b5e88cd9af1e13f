/*
 * Runs a DTLS 1.2 client over datagrams that the caller carries, with no socket of its own. A
 * custom BIO connects BoringSSL to this object: its write callback hands each outgoing datagram to
 * send_, and its read callback pops from inbound_, which deliver fills. The caller delivers
 * received datagrams and then calls step. step drives the handshake, checks the peer against the
 * pinned certificate, and runs the retransmission timer with its own doubling wait and give-up
 * limit. read and write carry records only while Established. fail keeps the first error, and
 * Failed and Closed are never left.
 */
#include "dtls_client.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fake_agent {

namespace {

// Drains the error queue into one line, with entries joined by "; ". The result is empty when
// nothing is queued.
std::string sslErrors() {
  std::string out;
  while (uint32_t e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

void require(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("dtls: ") + what + ": " + sslErrors());
}

}  // namespace

DtlsClient::DtlsClient(const Config& config, SendFn send)
    : send_(std::move(send)), mtu_(config.mtu), giveUpWaitMs_(config.giveUpWaitMs) {
  // Parsed before any SSL object exists, so a bad peerCertPem throws without building a context.
  pinned_ = certificateFromPem(config.peerCertPem);
  if (!pinned_) throw std::runtime_error("dtls: the peer certificate does not parse");

  ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx_) throw std::runtime_error("dtls: SSL_CTX_new");
  SSL_CTX* ctx = ctx_.get();
  // Minimum and maximum are both DTLS 1.2, so no other version can be negotiated.
  require(SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION), "min version");
  require(SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION), "max version");
  require(SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256"), "cipher list");
  // Ed25519 is not among the default verification algorithms.
  static const uint16_t kVerify[] = {SSL_SIGN_ED25519, SSL_SIGN_ECDSA_SECP256R1_SHA256};
  require(SSL_CTX_set_verify_algorithm_prefs(ctx, kVerify, 2), "verify algorithms");
  // A peer without a certificate, or with one that does not chain to the store, fails the
  // handshake. The pinned certificate is the only anchor added.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  require(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pinned_.get()), "trust anchor");
  // Without own credentials, the client presents no certificate when the server asks for one.
  if (config.own != nullptr) {
    require(SSL_CTX_use_certificate(ctx, config.own->cert.get()), "own certificate");
    require(SSL_CTX_use_PrivateKey(ctx, config.own->key.get()), "own key");
  }

  // A fresh type index ORed with source/sink marks the BIO as an end point rather than a filter
  // over another BIO.
  method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fake_agent_datagrams"));
  if (!method_) throw std::runtime_error("dtls: BIO_meth_new");
  BIO_meth_set_write(method_.get(), bioWrite);
  BIO_meth_set_read(method_.get(), bioRead);
  BIO_meth_set_ctrl(method_.get(), bioCtrl);
  BIO* bio = BIO_new(method_.get());
  if (bio == nullptr) throw std::runtime_error("dtls: BIO_new");
  // The static callbacks get this object back from the BIO's data pointer.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);

  ssl_.reset(SSL_new(ctx));
  if (!ssl_) {
    // SSL_new failed, so nothing owns the BIO yet and it must be freed here.
    BIO_free(bio);
    throw std::runtime_error("dtls: SSL_new");
  }
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO from here
  // With MTU queries off, BoringSSL keeps the value set next instead of asking the BIO, so flights
  // are split to mtu_ bytes.
  SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_.get(), mtu_);
  SSL_set_connect_state(ssl_.get());
}

// Each datagram is passed on at once and reported as fully written. Writes made during a
// retransmission leave flightSent_ unset, so step can tell a new flight from a resend.
int DtlsClient::bioWrite(BIO* bio, const char* data, int length) {
  auto* self = static_cast<DtlsClient*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!self->retransmitting_) self->flightSent_ = true;
  // A datagram that the path loses is like one lost on the way: the
  // retransmission timer and the stream's resends recover.
  self->send_(reinterpret_cast<const uint8_t*>(data), size_t(length));
  return length;
}

int DtlsClient::bioRead(BIO* bio, char* buffer, int capacity) {
  auto* self = static_cast<DtlsClient*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // An empty queue is reported as a read to retry. SSL_do_handshake and SSL_read turn that into
  // SSL_ERROR_WANT_READ, not a failure.
  if (self->inbound_.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  Bytes d = std::move(self->inbound_.front());
  self->inbound_.pop_front();
  // A datagram larger than the buffer is truncated, as a socket would.
  const size_t n = std::min(d.size(), size_t(capacity));
  std::memcpy(buffer, d.data(), n);
  return int(n);
}

// Flush has nothing to do, because bioWrite sends at once. Every other control answers 0.
long DtlsClient::bioCtrl(BIO* bio, int command, long, void*) {
  auto* self = static_cast<DtlsClient*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return long(self->mtu_);
    default:
      return 0;
  }
}

void DtlsClient::deliver(const uint8_t* data, size_t length) { inbound_.emplace_back(data, data + length); }

// A later failure, or one after a close, leaves state_ and error_ as they are.
void DtlsClient::fail(const std::string& why) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  error_ = why;
}

// Acts only when BoringSSL reports a running timer with zero time left. Example with giveUpWaitMs_
// 30000: over successive resends the tracked wait goes 1000, 2000, 4000, 8000, 16000, 32000 ms.
// When the 32000 ms wait runs out, 32000 >= 30000 holds and the handshake fails instead of
// resending. Once Established, expired timers are still handled, but the give-up check is skipped.
void DtlsClient::handleTimer() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1 || tv.tv_sec != 0 || tv.tv_usec != 0) return;
  // The flight has waited as long as the handshake allows for one answer.
  if (state_ == State::Handshaking && giveUpWaitMs_ > 0 && timerWaitMs_ >= giveUpWaitMs_) {
    timedOut_ = true;
    fail("no answer within a retransmission wait of " + std::to_string(timerWaitMs_ / 1000) + " s");
    return;
  }
  retransmitting_ = true;
  DTLSv1_handle_timeout(ssl_.get());
  retransmitting_ = false;
  timerWaitMs_ = std::min(timerWaitMs_ * 2, kMaxWaitMs);
}

DtlsClient::State DtlsClient::step() {
  if (state_ == State::Handshaking) {
    ERR_clear_error();
    // Cleared before the call, so that afterwards it shows whether this call itself wrote a
    // flight.
    flightSent_ = false;
    const int r = SSL_do_handshake(ssl_.get());
    // A new flight answers the peer's: its timer starts afresh.
    if (flightSent_) timerWaitMs_ = kInitialWaitMs;
    if (r == 1) {
      // The trust store accepts only what the pinned certificate signed;
      // the peer must present exactly that certificate.
      bssl::UniquePtr<X509> peer(SSL_get_peer_certificate(ssl_.get()));
      // X509_cmp returns 0 only for an identical certificate. An absent peer certificate also
      // fails.
      if (!peer || X509_cmp(peer.get(), pinned_.get()) != 0) {
        fail("the peer presented another certificate than the pinned one");
      } else {
        state_ = State::Established;
      }
      return state_;
    }
    const int e = SSL_get_error(ssl_.get(), r);
    // Want-read and want-write mean the handshake is waiting for datagrams. Any other result is
    // final.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      fail("handshake failed: " + sslErrors());
      return state_;
    }
  }
  // Also reached while the handshake waits, so every step checks the timer while the connection is
  // live.
  if (state_ == State::Handshaking || state_ == State::Established) handleTimer();
  return state_;
}

std::optional<DtlsClient::Bytes> DtlsClient::read() {
  if (state_ != State::Established) return std::nullopt;
  // Larger than the 16384-byte maximum plaintext of a record.
  Bytes buf(17 * 1024);
  ERR_clear_error();
  const int r = SSL_read(ssl_.get(), buf.data(), int(buf.size()));
  if (r > 0) {
    buf.resize(size_t(r));
    return buf;
  }
  const int e = SSL_get_error(ssl_.get(), r);
  // The peer sent close_notify, so the connection closes without an error.
  if (e == SSL_ERROR_ZERO_RETURN) {
    state_ = State::Closed;
  } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
    fail("read failed: " + sslErrors());
  }
  return std::nullopt;
}

bool DtlsClient::write(const uint8_t* data, size_t length) {
  if (state_ != State::Established) return false;
  ERR_clear_error();
  const int r = SSL_write(ssl_.get(), data, int(length));
  // Anything short of the full length returns false. Only a result other than want-read or
  // want-write also fails the connection.
  if (r == int(length)) return true;
  const int e = SSL_get_error(ssl_.get(), r);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail("write failed: " + sslErrors());
  return false;
}

void DtlsClient::close() {
  // In any other state nothing is sent and the state stays as it is.
  if (state_ == State::Established) {
    SSL_shutdown(ssl_.get());
    state_ = State::Closed;
  }
}

// The most bytes that sealing adds to a record, so a caller can size its data to fit a datagram.
size_t DtlsClient::sealOverhead() const { return SSL_max_seal_overhead(ssl_.get()); }

}  // namespace fake_agent
