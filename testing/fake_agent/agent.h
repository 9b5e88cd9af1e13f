// The fake agent as a whole: it reads a meeting request, learns its own
// relay inputs, writes its meeting response, then reaches the library over
// direct paths and relays, runs the DTLS client and the terminal stream, and
// serves a real shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address.h"
#include "faults.h"

namespace fake_agent {

enum class PathChoice { All, Direct, Relay };

struct AgentOptions {
  std::string requestPath = "-";   // "-": standard input
  std::string responsePath = "-";  // "-": standard output
  uint16_t port = 0;
  std::string shell = "/bin/sh";
  std::vector<Address16> advertise;  // own addresses listed in the response
  std::vector<Address16> peerHosts;  // where the library is tried with its ports
  AddressPolicy policy;
  PathChoice paths = PathChoice::All;
  uint32_t relayWaitMs = 1500;
  uint32_t lifetimeSeconds = 300;
  uint32_t handshakeTimeoutSeconds = 30;
  uint32_t idleTimeoutSeconds = 30;
  size_t maxDatagram = 1472;
  FaultOptions faults;
  double silentAfterSeconds = -1;  // below 0: never
  bool noCert = false;
  bool wrongCert = false;
  bool noPong = false;
  bool noAddressProof = false;  // no record to prove a moved address
  bool verbose = false;
};

// Exit statuses of the agent.
enum AgentExit : int {
  kExitOk = 0,            // the shell ended (close_notify sent) or the peer closed
  kExitUsage = 1,
  kExitBadRequest = 2,    // the meeting request could not be read
  kExitDtlsFailed = 3,    // handshake failed or timed out, or the connection broke
  kExitLifetime = 4,      // --lifetime passed
  kExitIdle = 5,          // nothing heard from the peer for --idle-timeout
  kExitInternal = 6,
  kExitTerminated = 143,  // SIGTERM or SIGINT: the shell is ended first
};

int runAgent(const AgentOptions& options);
// Async-signal-safe: makes runAgent end at its next pass.
void requestStop();

}  // namespace fake_agent
