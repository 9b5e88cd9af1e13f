// What the fake agent meets at the other end in its process tests: a small
// stand-in for the library's side of a session (one UDP socket, relay
// requests, ping answers, a DTLS server pinning the agent, the terminal
// stream with window sizes). Single-threaded: the test drives it with pump().
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control_packets.h"
#include "credentials.h"
#include "stream_codec.h"
#include "stream_peer.h"

namespace fake_agent {

class LibrarySide {
 public:
  LibrarySide();
  ~LibrarySide();

  uint16_t port() const { return port_; }
  const std::string& certPem() const { return creds_.certPem; }

  // Asks a relay for this side's reflexive address; the reply, if any.
  std::optional<RelayReply> askRelay(const sockaddr_in6& relay, const RelayKey& key);

  // Where DTLS records and pings go: the agent directly, or a relay.
  void setTarget(const sockaddr_in6& target) { target_ = target; }
  // A path gone dark both ways: what comes from this address is lost, and
  // nothing is sent to it, until light().
  void darken(const sockaddr_in6& address) { dark_ = address; }
  void light() { dark_.reset(); }
  // DTLS datagrams that came from the dark address and were lost.
  uint64_t dtlsLostInTheDark() const { return dtlsLostInTheDark_; }
  // The agent's announced certificate: the only one the server accepts.
  void pinAgent(const std::string& certPem);

  // One pass: receive, answer pings, advance DTLS and the stream.
  void pump();
  // Pumps until the condition holds or the timeout passes.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  bool established() const { return established_; }
  bool handshakeFailed() const { return failed_; }
  bool closedByAgent() const { return closed_; }
  const std::string& output() const { return output_; }
  void clearOutput() { output_.clear(); }
  uint64_t pingsReceived() const { return pingsReceived_; }
  uint64_t pongsReceived() const { return pongsReceived_; }
  uint64_t datagramsReceived() const { return datagramsReceived_; }

  // The handshake's last flight (and whatever follows it) is lost on the
  // way until the agent has sent its own last flight `copies` times: the
  // agent must retransmit, and this side answers each retransmission.
  void loseLastFlightUntilCopy(int copies) { loseUntilCopy_ = copies; }
  // Copies of the agent's last flight that arrived.
  int lastFlightCopies() const { return lastFlightCopies_; }

  void sendInput(const std::string& text);
  void resize(uint16_t cols, uint16_t rows);

 private:
  static int bioWrite(BIO* bio, const char* data, int length);
  static int bioRead(BIO* bio, char* buffer, int capacity);
  static long bioCtrl(BIO* bio, int command, long, void*);
  void send(const uint8_t* data, size_t length);
  void onDatagram(std::vector<uint8_t>& data, const sockaddr_in6& from);
  void serve();

  int fd_ = -1;
  uint16_t port_ = 0;
  Credentials creds_ = makeCredentials();
  std::optional<sockaddr_in6> target_;
  std::optional<sockaddr_in6> dark_;
  uint64_t dtlsLostInTheDark_ = 0;
  std::deque<std::vector<uint8_t>> inbound_;
  std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method_{nullptr, BIO_meth_free};
  bssl::UniquePtr<SSL_CTX> ctx_;
  bssl::UniquePtr<SSL> ssl_;
  bool established_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::string output_;
  StreamPeer stream_;
  Reassembler reassembler_;
  MessageCounter counter_;
  // The window-size command, resent until the agent acknowledges it.
  std::optional<Bytes> syn_;
  uint8_t synSeq_ = 255;
  uint64_t synSentMs_ = 0;
  uint64_t pingsReceived_ = 0;
  uint64_t pongsReceived_ = 0;
  uint64_t datagramsReceived_ = 0;
  int loseUntilCopy_ = 0;
  int lastFlightCopies_ = 0;
};

}  // namespace fake_agent
