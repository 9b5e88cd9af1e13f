// Starts the fake agent (testing/fake_agent) on a meeting request, waits for
// its meeting response and stops it when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_text.h"
#include "meeting.h"
#include "temp_dir.h"

namespace test_peers {

struct FakeAgentOptions {
  std::string paths = "all";  // all, direct or relay
  std::string shell = "/bin/sh";
  double drop = 0, duplicate = 0, reorder = 0;
  int seed = 1;
  bool silent = false;
  int silentAfterSeconds = -1;  // below 0: never
  bool noCert = false;
  bool wrongCert = false;
  bool noPong = false;
  // The agent never adds a record of its own to prove a moved address, as
  // an agent that sends records only with output or acknowledgements.
  bool noAddressProof = false;
  int lifetimeSeconds = 120;
  int handshakeTimeoutSeconds = 30;
  int idleTimeoutSeconds = 30;
  int relayWaitMs = 1500;
  bool verbose = true;
  std::vector<std::string> extraArgs;  // any other flag of the agent
};

class FakeAgent {
 public:
  // Starts the agent with this meeting request (JSON) and waits for its
  // response; throws std::runtime_error when none comes.
  explicit FakeAgent(const std::string& meetingRequestJson, FakeAgentOptions options = {});
  explicit FakeAgent(const fake_agent::MeetingRequest& request, FakeAgentOptions options = {})
      : FakeAgent(fake_agent::writeMeetingRequest(request), std::move(options)) {}
  ~FakeAgent();

  const std::string& responseJson() const { return responseJson_; }
  const fake_agent::MeetingResponse& response() const { return response_; }
  // The certificate the agent announced (the one to pin on the library side).
  const std::string& certPem() const { return response_.agentCert; }
  // The agent's UDP port (the response's internalPort).
  uint16_t port() const { return response_.connInputs.at(0).internalPort; }

  bool running() { return process_->running(); }
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
  int stop() { return process_->stop(); }
  // Ends the agent at once (SIGKILL), without a word to its peer; its exit
  // status once it is gone.
  std::optional<int> kill();
  std::string stderrText() const { return hvtest::readFile(dir_.file("stderr")); }

  // Path of the agent's executable.
  static std::string executable();

 private:
  hvtest::TempDir dir_;
  std::unique_ptr<hvtest::ChildProcess> process_;
  std::string responseJson_;
  fake_agent::MeetingResponse response_;
};

}  // namespace test_peers
