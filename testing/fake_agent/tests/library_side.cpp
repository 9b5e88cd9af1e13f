/*
 * Acts as the library's end of a session for the agent tests. It owns one nonblocking dual-stack
 * UDP socket on the IPv4 loopback address, which it uses for relay requests, answers to probes,
 * and a BoringSSL DTLS server over a custom BIO. pump() drains the socket into onDatagram, which
 * answers probes and queues DTLS datagrams for bioRead. It then advances the handshake, and once
 * that is done, serve() reassembles incoming messages for the stream peer and writes the outgoing
 * stream data and the window-size command. Outgoing records leave through bioWrite and send(),
 * which drop them for a darkened target or while the agent's last flight is being lost. pinAgent()
 * must run before pump() does any DTLS work.
 */
#include "library_side.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "address.h"

namespace fake_agent {

namespace {

// A steady-clock millisecond count, used for intervals and for the timestamps in relay and probe
// packets.
uint64_t nowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

LibrarySide::LibrarySide() {
  fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int off = 0;
  // Clearing IPV6_V6ONLY lets the IPv6 socket bind the v4-mapped loopback address and exchange
  // IPv4 datagrams.
  setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin6_port);
}

LibrarySide::~LibrarySide() {
  // The SSL object, which owns the BIO that points back at this object, is freed before the socket
  // closes.
  ssl_.reset();
  close(fd_);
}

namespace {

// Walks the DTLS records of a datagram: [type][version 2][epoch 2][seq 6]
// [length 2][body].
bool holdsChangeCipherSpec(const std::vector<uint8_t>& datagram) {
  // Content type 20 is ChangeCipherSpec. The length is big-endian in bytes 11 and 12: a header
  // with length 0x0010 moves at from 0 to 29. The walk stops once fewer than 13 bytes remain.
  constexpr size_t kHeader = 13;
  for (size_t at = 0; at + kHeader <= datagram.size();) {
    if (datagram[at] == 20) return true;
    at += kHeader + (size_t(datagram[at + 11]) << 8 | datagram[at + 12]);
  }
  return false;
}

}  // namespace

void LibrarySide::send(const uint8_t* data, size_t length) {
  // With loseUntilCopy_ = 3, everything sent after the first and second copies of the agent's last
  // flight is dropped, and sending resumes from the third copy. With 0, nothing is dropped here.
  if (lastFlightCopies_ > 0 && lastFlightCopies_ < loseUntilCopy_) return;
  if (!target_ || (dark_ && sameEndpoint(*dark_, *target_))) return;
  sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&*target_), sizeof *target_);
}

std::optional<RelayReply> LibrarySide::askRelay(const sockaddr_in6& relay, const RelayKey& key) {
  // Up to 50 attempts, each waiting 200 ms, with a fresh timestamp every time. A datagram that is
  // not a relay reply is read and discarded.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto request = buildRelayRequest(key, nowMs());
    sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0 && isRelayReply(buf, size_t(n))) return parseRelayReply(buf);
  }
  return std::nullopt;
}

// The full length is reported even when send() drops the data, so DTLS sees packet loss rather
// than a write error.
int LibrarySide::bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  static_cast<LibrarySide*>(BIO_get_data(bio))->send(reinterpret_cast<const uint8_t*>(data), size_t(length));
  return length;
}

// Returns one queued datagram per call, truncated to capacity. An empty queue sets retry-read, so
// SSL reports WANT_READ.
int LibrarySide::bioRead(BIO* bio, char* buffer, int capacity) {
  auto* self = static_cast<LibrarySide*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->inbound_.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  auto d = std::move(self->inbound_.front());
  self->inbound_.pop_front();
  const size_t n = std::min(d.size(), size_t(capacity));
  std::memcpy(buffer, d.data(), n);
  return int(n);
}

// Flush succeeds, an MTU query answers 1024, and every other command returns 0.
long LibrarySide::bioCtrl(BIO*, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_DGRAM_QUERY_MTU) return 1024;
  return 0;
}

// Each call builds a new context, BIO method and SSL, replacing any earlier ones. Both sides must
// present certificates, and only the agent's certificate is trusted.
void LibrarySide::pinAgent(const std::string& certPem) {
  ctx_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* c = ctx_.get();
  SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
  static const uint16_t prefs[] = {SSL_SIGN_ED25519};
  SSL_CTX_set_verify_algorithm_prefs(c, prefs, 1);
  SSL_CTX_use_certificate(c, creds_.cert.get());
  SSL_CTX_use_PrivateKey(c, creds_.key.get());
  bssl::UniquePtr<X509> pinned = certificateFromPem(certPem);
  if (!pinned) throw std::runtime_error("the agent's certificate does not parse");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(c), pinned.get());
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "library_side"));
  BIO_meth_set_write(method_.get(), bioWrite);
  BIO_meth_set_read(method_.get(), bioRead);
  BIO_meth_set_ctrl(method_.get(), bioCtrl);
  BIO* bio = BIO_new(method_.get());
  // bioWrite and bioRead get this object back through the BIO's data pointer.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  ssl_.reset(SSL_new(c));
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_.get(), 1000);
  SSL_set_accept_state(ssl_.get());
}

void LibrarySide::onDatagram(std::vector<uint8_t>& data, const sockaddr_in6& from) {
  // Datagrams from the dark address are dropped, and those that are not probes are counted as lost
  // DTLS.
  if (dark_ && sameEndpoint(*dark_, from)) {
    if (!isProbePacket(data.data(), data.size())) ++dtlsLostInTheDark_;
    return;
  }
  ++datagramsReceived_;
  if (!isProbePacket(data.data(), data.size())) {
    // The agent's last flight is the one with its ChangeCipherSpec record.
    if (holdsChangeCipherSpec(data)) ++lastFlightCopies_;
    inbound_.push_back(std::move(data));
    return;
  }
  // Replies go to the sender rather than to target_. A ping is turned into a pong in place with
  // the current time, and a pong into a pong-ack.
  switch (data[kProbeTypeOffset]) {
    case kPing:
      ++pingsReceived_;
      turnIntoPong(data.data(), nowMs());
      sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      break;
    case kPong:
      ++pongsReceived_;
      turnIntoPongAck(data.data());
      sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      break;
    default:
      break;
  }
}

void LibrarySide::sendInput(const std::string& text) {
  stream_.send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void LibrarySide::resize(uint16_t cols, uint16_t rows) {
  // synSeq_ starts at 255, so the first resize wraps it to 0. Resetting synSentMs_ makes the next
  // serve() send the command at once.
  ++synSeq_;
  syn_ = encodeSyn(0, synSeq_, encodeWindowSize({cols, rows}));
  synSentMs_ = 0;
}

void LibrarySide::serve() {
  for (;;) {
    uint8_t buf[17 * 1024];
    // 17 KiB holds any single TLS record's plaintext.
    const int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n <= 0) {
      const int e = SSL_get_error(ssl_.get(), n);
      if (e == SSL_ERROR_ZERO_RETURN) closed_ = true;
      ERR_clear_error();
      break;
    }
    // Returns a message only once all of its pieces have arrived. An unparseable batch becomes an
    // empty list.
    auto message = reassembler_.add(buf, size_t(n));
    if (!message) continue;
    std::vector<Message> parts = {*message};
    if (message->type == kBatch) parts = splitBatch(message->payload).value_or(std::vector<Message>{});
    for (const auto& part : parts) {
      if (part.type == kSynAck) {
        // The payload is read as pairs of the form [0][seq], and a pair equal to the current
        // synSeq_ ends the resending. For example, {0,3} with synSeq_ = 3 clears syn_. A trailing
        // odd byte is ignored.
        for (size_t i = 0; i + 1 < part.payload.size(); i += 2)
          if (part.payload[i] == 0 && part.payload[i + 1] == synSeq_) syn_.reset();
      } else {
        stream_.receive(part);
      }
    }
  }
  const Bytes input = stream_.takeInput();
  output_.append(input.begin(), input.end());

  const uint64_t now = nowMs();
  std::vector<Bytes> messages;
  // An unacknowledged window-size command goes out again every 250 ms or more.
  if (syn_ && now - synSentMs_ >= 250) {
    messages.push_back(*syn_);
    synSentMs_ = now;
  }
  for (auto& m : stream_.due(now, 900)) messages.push_back(std::move(m));
  for (const auto& m : messages)
    for (const auto& d : fragmentMessage(counter_.next(), m, 950)) SSL_write(ssl_.get(), d.data(), int(d.size()));
}

void LibrarySide::pump() {
  pollfd p{fd_, POLLIN, 0};
  // Waits up to 2 ms for the first datagram, then drains until recvfrom fails, which includes an
  // empty socket. The 64 KiB buffer holds any UDP payload.
  poll(&p, 1, 2);
  for (;;) {
    std::vector<uint8_t> buf(65536);
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    buf.resize(size_t(n));
    onDatagram(buf, from);
  }
  if (!ssl_ || failed_ || closed_) return;
  if (!established_) {
    const int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      established_ = true;
    } else {
      const int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed_ = true;
      ERR_clear_error();
      // An expired retransmission timer resends this side's last flight.
      timeval tv{};
      if (DTLSv1_get_timeout(ssl_.get(), &tv) && tv.tv_sec == 0 && tv.tv_usec == 0)
        DTLSv1_handle_timeout(ssl_.get());
      return;
    }
  }
  // Runs in the same pass that completes the handshake.
  serve();
}

// There is no sleep beyond pump()'s poll of up to 2 ms.
bool LibrarySide::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    if (condition()) return true;
  }
  return false;
}

}  // namespace fake_agent
