// Starts the fake relay (testing/fake_relay/fake_relay.py) on a free loopback
// port and stops it when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_text.h"
#include "temp_dir.h"

namespace test_peers {

struct FakeRelayOptions {
  bool tls = false;           // also a TLS tunnel listener on the same port number
  bool silent = false;        // never answers, never forwards
  double drop = 0;            // fraction of outgoing datagrams dropped
  int delayMs = 0;            // every outgoing datagram held this long
  int seed = 1;
  std::vector<std::string> keys;  // base64; when set, only these keys are answered
  std::string host = "127.0.0.1";
};

class FakeRelay {
 public:
  // The host name in the TLS certificate (and 127.0.0.1, ::1 as addresses).
  static constexpr const char* kTlsHostName = "relay.test";

  // Starts the relay and waits until it listens; throws std::runtime_error.
  explicit FakeRelay(FakeRelayOptions options = {});
  ~FakeRelay();

  const std::string& host() const { return options_.host; }
  uint16_t port() const { return udpPort_; }  // UDP and TLS share it
  uint16_t udpPort() const { return udpPort_; }
  uint16_t tcpPort() const { return tcpPort_; }
  // The relay's self-signed RSA certificate (PEM); empty without TLS.
  std::string certPem() const;
  std::string certPath() const { return options_.tls ? dir_.file("relay.crt") : std::string(); }
  std::string stderrText() const { return hvtest::readFile(dir_.file("stderr")); }
  void stop();

 private:
  FakeRelayOptions options_;
  hvtest::TempDir dir_;
  std::unique_ptr<hvtest::ChildProcess> process_;
  uint16_t udpPort_ = 0;
  uint16_t tcpPort_ = 0;
};

}  // namespace test_peers
