/*
 * Starts the Python fake relay with flags built from its options. It then waits up to 60 seconds
 * for the port file the relay writes once it listens, and reads the UDP and TCP ports from that
 * JSON. With TLS, the certificate is made in the same temporary directory, which is where certPem
 * reads it from.
 */
#include "fake_relay.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "wait_until.h"

namespace test_peers {

FakeRelay::FakeRelay(FakeRelayOptions options) : options_(std::move(options)) {
  std::vector<std::string> argv = {TEST_PEERS_PYTHON, TEST_PEERS_RELAY_SCRIPT, "--host", options_.host,
                                   "--port-file", dir_.file("ports.json"), "--seed", std::to_string(options_.seed)};
  if (options_.tls) argv.insert(argv.end(), {"--make-cert", dir_.path()});
  if (options_.silent) argv.push_back("--silent");
  if (options_.drop > 0) argv.insert(argv.end(), {"--drop", std::to_string(options_.drop)});
  if (options_.delayMs > 0) argv.insert(argv.end(), {"--delay-ms", std::to_string(options_.delayMs)});
  if (!options_.keys.empty()) {
    std::string keys;
    // Keys are joined with commas: {"a", "b"} becomes "a,b".
    for (const auto& k : options_.keys) keys += (keys.empty() ? "" : ",") + k;
    argv.insert(argv.end(), {"--keys", keys});
  }
  process_ = std::make_unique<hvtest::ChildProcess>(argv, dir_.file("stdout"), dir_.file("stderr"));
  // The port file appears, whole, once the relay listens.
  const bool ready = hvtest::waitUntil(
      [&] { return !hvtest::readFile(dir_.file("ports.json")).empty() || !process_->running(); },
      std::chrono::seconds(60));
  const std::string ports = hvtest::readFile(dir_.file("ports.json"));
  // ready is false after 60 seconds. An empty file also covers a relay that exited first.
  if (!ready || ports.empty()) {
    process_->stop();
    throw std::runtime_error("the fake relay did not start: " + stderrText());
  }
  // at throws when the udp or tcp field is missing.
  const auto doc = nlohmann::json::parse(ports);
  udpPort_ = doc.at("udp").get<uint16_t>();
  tcpPort_ = doc.at("tcp").get<uint16_t>();
}

FakeRelay::~FakeRelay() { stop(); }

void FakeRelay::stop() {
  if (process_) process_->stop();
}

// Reads the certificate file again on each call.
std::string FakeRelay::certPem() const { return options_.tls ? hvtest::readFile(certPath()) : std::string(); }

}  // namespace test_peers
