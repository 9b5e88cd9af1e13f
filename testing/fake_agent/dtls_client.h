// The agent's DTLS 1.2 client over datagrams that the caller carries: the
// caller hands in every received DTLS datagram and gets every datagram to
// send through a callback. Ed25519 credentials, "ECDHE-ECDSA-AES128-GCM-SHA256",
// and the peer's certificate as the only trust anchor.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials.h"

namespace fake_agent {

class DtlsClient {
 public:
  using Bytes = std::vector<uint8_t>;
  using SendFn = std::function<void(const uint8_t* data, size_t length)>;
  enum class State { Handshaking, Established, Closed, Failed };

  struct Config {
    const Credentials* own = nullptr;  // null: present no certificate
    std::string peerCertPem;           // the one certificate trusted
    unsigned mtu = 1000;               // largest datagram of a handshake flight
    // The handshake is given up once a flight has waited this long for its
    // answer in one retransmission wait: the timer starts at 1 s and doubles
    // with every retransmission, so a flight goes out at 0, 1, 3, 7, 15, 31 s
    // for 30 s. 0: never.
    unsigned giveUpWaitMs = 0;
  };

  // Throws std::runtime_error when the context cannot be set up.
  DtlsClient(const Config& config, SendFn send);
  DtlsClient(const DtlsClient&) = delete;
  DtlsClient& operator=(const DtlsClient&) = delete;

  // One received datagram.
  void deliver(const uint8_t* data, size_t length);
  // Advances the handshake and the retransmission timer.
  State step();
  State state() const { return state_; }
  // One record of application data, when one has arrived.
  std::optional<Bytes> read();
  // One record; false when the connection cannot take it.
  bool write(const uint8_t* data, size_t length);
  // Sends close_notify.
  void close();
  size_t sealOverhead() const;
  const std::string& error() const { return error_; }
  // The handshake was given up for want of an answer.
  bool timedOut() const { return timedOut_; }

 private:
  static int bioWrite(BIO* bio, const char* data, int length);
  static int bioRead(BIO* bio, char* buffer, int capacity);
  static long bioCtrl(BIO* bio, int command, long larg, void* parg);
  void fail(const std::string& why);
  void handleTimer();

  SendFn send_;
  std::deque<Bytes> inbound_;
  unsigned mtu_;
  unsigned giveUpWaitMs_;
  // The wait of the retransmission timer that runs now: 1 s for a new
  // flight, doubled by every retransmission.
  unsigned timerWaitMs_ = kInitialWaitMs;
  bool retransmitting_ = false;  // inside DTLSv1_handle_timeout
  bool flightSent_ = false;      // the handshake step wrote a new flight
  bool timedOut_ = false;
  static constexpr unsigned kInitialWaitMs = 1000;
  static constexpr unsigned kMaxWaitMs = 60000;
  State state_ = State::Handshaking;
  std::string error_;
  bssl::UniquePtr<X509> pinned_;
  // Declared before the SSL, which uses it until it is freed.
  std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method_{nullptr, BIO_meth_free};
  bssl::UniquePtr<SSL_CTX> ctx_;
  bssl::UniquePtr<SSL> ssl_;
};

}  // namespace fake_agent
