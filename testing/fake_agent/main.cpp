// Command line of the fake agent; see README.md beside this file.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "agent.h"

namespace {

// Printed to standard output by --help, and to standard error after the reason by usage.
const char* kUsage =
    "usage: fake_agent [options]\n"
    "  --request FILE          meeting request JSON (default -: standard input)\n"
    "  --response FILE         where the meeting response goes (default -: standard output)\n"
    "  --port N                UDP port to bind on [::] (default 0: any free port)\n"
    "  --shell PATH            shell run in the pseudo-terminal (default /bin/sh)\n"
    "  --advertise ADDR        own address listed in the response (repeatable;\n"
    "                          default ::ffff:127.0.0.1)\n"
    "  --peer-host ADDR        address at which the library's ports are tried (repeatable;\n"
    "                          default 127.0.0.1)\n"
    "  --allow-net CIDR        test only: also send to this range (network namespaces)\n"
    "  --paths all|direct|relay  which paths to use (default all)\n"
    "  --relay-wait-ms N       how long to ask relays before answering (default 1500)\n"
    "  --lifetime S            exit after S seconds whatever happens (default 300)\n"
    "  --handshake-timeout S   give up a handshake once a flight has waited S seconds\n"
    "                          for its answer in one retransmission wait (default 30)\n"
    "  --idle-timeout S        end a session that heard nothing for S seconds (default 30)\n"
    "  --max-datagram N        largest DTLS datagram sent, 600..1472 (default 1472)\n"
    "  --drop P --duplicate P --reorder P   fraction of DTLS datagrams, both ways\n"
    "  --seed N                seed of the faults and of the ping jitter (default 1)\n"
    "  --silent                never answer anything (the response is still written)\n"
    "  --silent-after S        stop answering S seconds after the response\n"
    "  --no-cert               present no certificate in the handshake\n"
    "  --wrong-cert            present a certificate other than the announced one\n"
    "  --no-pong               never answer pings\n"
    "  --no-address-proof      never add a record to prove this side's address\n"
    "  --verbose               log every path and protocol event to standard error\n";

// Never returns, so callers may use a value right after a check that calls it.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fake_agent: " << why << "\n" << kUsage;
  std::exit(fake_agent::kExitUsage);
}

// The whole text must be consumed and the value must lie in [0, 1]. "0.25" gives 0.25, while
// "0.25x" or "2" exits with usage.
double fraction(const std::string& flag, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || v < 0 || v > 1) usage(flag + " needs a fraction between 0 and 1");
  return v;
}

// Base 10 only. Empty text (end == text), trailing characters or a value outside [min, max] exit.
// An overflowing value saturates to LONG_MAX, so it fails the bound too: "--port
// 99999999999999999999" exits like "--port 70000".
long number(const std::string& flag, const char* text, long min, long max) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || end == text || v < min || v > max)
    usage(flag + " needs a number from " + std::to_string(min) + " to " + std::to_string(max));
  return v;
}

// Returns the 16-byte form that parseAddress gives. Unparsable text exits with usage.
fake_agent::Address16 address(const std::string& flag, const char* text) {
  auto a = fake_agent::parseAddress(text);
  if (!a) usage(flag + ": not an address: " + text);
  return *a;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fake_agent;
  // A write to a closed pipe then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // A stop ends the loop, so the shell is ended with the agent.
  struct sigaction stop {};
  // A lambda without captures converts to the plain function pointer that sa_handler takes. The
  // handler only requests the stop.
  stop.sa_handler = [](int) { fake_agent::requestStop(); };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  AgentOptions o;
  o.faults.seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Takes the next argument as this flag's value and advances i past it, so the loop does not
    // read it again as a flag. A value-taking flag given last exits with usage.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      // Exits at once with success, whatever other flags come before or after.
      return kExitOk;
    } else if (flag == "--request") {
      o.requestPath = value();
    } else if (flag == "--response") {
      o.responsePath = value();
    } else if (flag == "--port") {
      o.port = uint16_t(number(flag, value(), 0, 65535));
    } else if (flag == "--shell") {
      o.shell = value();
    } else if (flag == "--advertise") {
      o.advertise.push_back(address(flag, value()));
    } else if (flag == "--peer-host") {
      o.peerHosts.push_back(address(flag, value()));
    } else if (flag == "--allow-net") {
      const char* range = value();
      // The only flag that changes the policy, which the address checks after the loop then
      // consult.
      if (!o.policy.allow(range)) usage(std::string("--allow-net: not a range: ") + range);
    } else if (flag == "--paths") {
      const std::string v = value();
      if (v == "all") o.paths = PathChoice::All;
      else if (v == "direct") o.paths = PathChoice::Direct;
      else if (v == "relay") o.paths = PathChoice::Relay;
      else usage("--paths takes all, direct or relay");
    } else if (flag == "--relay-wait-ms") {
      o.relayWaitMs = uint32_t(number(flag, value(), 0, 60000));
    } else if (flag == "--lifetime") {
      o.lifetimeSeconds = uint32_t(number(flag, value(), 1, 86400));
    } else if (flag == "--handshake-timeout") {
      o.handshakeTimeoutSeconds = uint32_t(number(flag, value(), 1, 3600));
    } else if (flag == "--idle-timeout") {
      o.idleTimeoutSeconds = uint32_t(number(flag, value(), 1, 3600));
    } else if (flag == "--max-datagram") {
      o.maxDatagram = size_t(number(flag, value(), 600, 1472));
    } else if (flag == "--drop") {
      o.faults.drop = fraction(flag, value());
    } else if (flag == "--duplicate") {
      o.faults.duplicate = fraction(flag, value());
    } else if (flag == "--reorder") {
      o.faults.reorder = fraction(flag, value());
    } else if (flag == "--seed") {
      o.faults.seed = uint32_t(number(flag, value(), 0, 0x7fffffff));
    } else if (flag == "--silent") {
      // Same as --silent-after 0. Whichever of the two comes last wins.
      o.silentAfterSeconds = 0;
    } else if (flag == "--silent-after") {
      o.silentAfterSeconds = double(number(flag, value(), 0, 86400));
    } else if (flag == "--no-cert") {
      o.noCert = true;
    } else if (flag == "--wrong-cert") {
      o.wrongCert = true;
    } else if (flag == "--no-pong") {
      o.noPong = true;
    } else if (flag == "--no-address-proof") {
      o.noAddressProof = true;
    } else if (flag == "--verbose") {
      o.verbose = true;
    } else {
      // The whole argument is compared, so a --flag=value form counts as unknown.
      usage("unknown flag " + flag);
    }
  }
  // Defaults are added only after parsing, so any given --advertise or --peer-host replaces them
  // instead of adding to them.
  if (o.advertise.empty()) o.advertise.push_back(*parseAddress("::ffff:127.0.0.1"));
  if (o.peerHosts.empty()) o.peerHosts.push_back(*parseAddress("127.0.0.1"));
  // The agent's traffic stays on loopback (or a range a test allowed):
  // nothing it lists or tries may lie elsewhere.
  for (const auto& a : o.advertise)
    if (!o.policy.permits(a)) usage("--advertise " + addressText(a) + " lies outside loopback and --allow-net");
  for (const auto& a : o.peerHosts)
    if (!o.policy.permits(a)) usage("--peer-host " + addressText(a) + " lies outside loopback and --allow-net");
  // runAgent's result becomes the exit status, and every address has passed the policy by this
  // point.
  return runAgent(o);
}
