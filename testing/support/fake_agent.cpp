/*
 * Starts the fake agent as a child process on a meeting request stored in its own temporary
 * directory. Every option is passed as a command-line flag, and the agent's output goes into files
 * in that directory. The constructor blocks until the agent has written response.json or has
 * exited, then parses the response. The accessors read that parsed response, and destruction stops
 * the child.
 */
#include "fake_agent.h"

#include <signal.h>

#include <stdexcept>

#include "wait_until.h"

namespace test_peers {

namespace {
// std::to_string writes six decimals, so 0.05 becomes "0.050000".
std::string number(double v) { return std::to_string(v); }
}  // namespace

std::string FakeAgent::executable() { return TEST_PEERS_FAKE_AGENT; }

FakeAgent::FakeAgent(const std::string& meetingRequestJson, FakeAgentOptions o) {
  hvtest::writeFile(dir_.file("request.json"), meetingRequestJson);
  std::vector<std::string> argv = {executable(),
                                   "--request", dir_.file("request.json"),
                                   "--response", dir_.file("response.json"),
                                   "--paths", o.paths,
                                   "--shell", o.shell,
                                   "--seed", std::to_string(o.seed),
                                   "--lifetime", std::to_string(o.lifetimeSeconds),
                                   "--handshake-timeout", std::to_string(o.handshakeTimeoutSeconds),
                                   "--idle-timeout", std::to_string(o.idleTimeoutSeconds),
                                   "--relay-wait-ms", std::to_string(o.relayWaitMs)};
  // The fault flags are passed only when they are set.
  if (o.drop > 0) argv.insert(argv.end(), {"--drop", number(o.drop)});
  if (o.duplicate > 0) argv.insert(argv.end(), {"--duplicate", number(o.duplicate)});
  if (o.reorder > 0) argv.insert(argv.end(), {"--reorder", number(o.reorder)});
  if (o.silent) argv.push_back("--silent");
  if (o.silentAfterSeconds >= 0) argv.insert(argv.end(), {"--silent-after", std::to_string(o.silentAfterSeconds)});
  if (o.noCert) argv.push_back("--no-cert");
  if (o.wrongCert) argv.push_back("--wrong-cert");
  if (o.noPong) argv.push_back("--no-pong");
  if (o.noAddressProof) argv.push_back("--no-address-proof");
  if (o.verbose) argv.push_back("--verbose");
  // Extra arguments come last, after every flag built from the options.
  argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());
  process_ = std::make_unique<hvtest::ChildProcess>(argv, dir_.file("stdout"), dir_.file("stderr"));
  // The response is renamed into place whole.
  hvtest::waitUntil(
      [&] { return !hvtest::readFile(dir_.file("response.json")).empty() || !process_->running(); },
      std::chrono::seconds(60));
  responseJson_ = hvtest::readFile(dir_.file("response.json"));
  // The response is empty when the agent exited without one or when 60 seconds passed.
  if (responseJson_.empty()) {
    process_->stop();
    throw std::runtime_error("the fake agent wrote no meeting response: " + stderrText());
  }
  response_ = fake_agent::parseMeetingResponse(responseJson_);
  // port() reads the first input, so a response without any input is refused here.
  if (response_.connInputs.empty()) throw std::runtime_error("the fake agent's response has no inputs");
}

FakeAgent::~FakeAgent() { process_->stop(); }

std::optional<int> FakeAgent::kill() {
  ::kill(process_->pid(), SIGKILL);
  return process_->wait(std::chrono::seconds(30));
}

}  // namespace test_peers
