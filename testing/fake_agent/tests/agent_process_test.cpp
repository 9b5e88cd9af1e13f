// The fake agent as a real process, started through the test-peer support
// wrappers, against a stand-in for the library's side: direct, through the
// fake relay, under faults, and with each certificate fault.
#include <gtest/gtest.h>

#include "address.h"
#include "fake_agent.h"
#include "fake_relay.h"
#include "library_side.h"
#include "meeting.h"

namespace fake_agent {
namespace {

using test_peers::FakeAgent;
using test_peers::FakeAgentOptions;
using test_peers::FakeRelay;

const Address16 kLoopback = *parseAddress("::ffff:127.0.0.1");

MeetingRequest requestFor(const LibrarySide& lib) {
  MeetingRequest r;
  r.commanderCert = lib.certPem();
  r.connInputs.internalPort = lib.port();
  // A documentation-range address that the agent must never contact.
  r.connInputs.internalIpv6s = {*parseAddress("192.0.2.10")};
  r.width = 100;
  r.height = 30;
  return r;
}

// The request with the relay offered on both sides: this side asks it for
// its reflexive address first.
MeetingRequest requestThroughRelay(LibrarySide& lib, const FakeRelay& relay) {
  const RelayKey key = {9, 8, 7, 6, 5, 4, 3, 2};
  const auto reflexive = lib.askRelay(toSockaddr(kLoopback, relay.port()), key);
  EXPECT_TRUE(reflexive);
  EXPECT_EQ(reflexive.value_or(RelayReply{}).address, kLoopback);
  EXPECT_EQ(reflexive.value_or(RelayReply{}).port, lib.port());
  MeetingRequest request = requestFor(lib);
  request.connInputs.relayAddrs = {MeetAddr{kLoopback, relay.port()}};
  request.connInputs.relayReflexiveAddrs = {MeetAddr{kLoopback, lib.port()}};
  request.connInputs.relayRtts = {1};
  request.connInputs.relayMiMoOrigins = {0};
  request.relayOutputs.relayApiKeys = {base64Encode(std::vector<uint8_t>(key.begin(), key.end()))};
  request.relayOutputs.relayAddrs = {MeetAddr{kLoopback, relay.port()}};
  request.relayOutputs.relayMiMoOrigins = {0};
  return request;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs commands in the agent's shell and ends it with exit; the agent must
// then close the session and exit 0.
void runShellSession(LibrarySide& lib, FakeAgent& agent) {
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.established() || lib.handshakeFailed(); }, std::chrono::seconds(90)))
      << agent.stderrText();
  ASSERT_TRUE(lib.established()) << agent.stderrText();

  lib.sendInput("stty size; echo he''llo\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.output().find("hello\r\n") != std::string::npos; }))
      << lib.output() << agent.stderrText();
  // The meeting's size is the terminal's first size.
  EXPECT_NE(lib.output().find("30 100"), std::string::npos) << lib.output();

  lib.clearOutput();
  lib.resize(132, 50);
  lib.sendInput("sleep 0.3; stty size; echo do''ne\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.output().find("done\r\n") != std::string::npos; })) << lib.output();
  EXPECT_NE(lib.output().find("50 132"), std::string::npos) << lib.output();

  // Enough output to need many segments and several datagrams.
  lib.clearOutput();
  lib.sendInput("i=0; while [ $i -lt 300 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; i=$((i+1)); done\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.output().find("line-299-") != std::string::npos; }));
  for (int i = 0; i < 300; ++i)
    ASSERT_NE(lib.output().find("line-" + std::to_string(i) + "-x"), std::string::npos) << i;

  lib.sendInput("exit\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.closedByAgent(); })) << agent.stderrText();
  EXPECT_EQ(agent.waitForExit(std::chrono::seconds(30)), 0) << agent.stderrText();
}

TEST(FakeAgentProcess, DirectPathShellSession) {
  LibrarySide lib;
  FakeAgent agent(requestFor(lib));
  const auto& inputs = agent.response().connInputs.at(0);
  EXPECT_EQ(inputs.internalIpv6s, std::vector<Address16>{kLoopback});
  EXPECT_TRUE(inputs.relayAddrs.empty());
  EXPECT_NE(agent.port(), 0);
  EXPECT_NE(agent.certPem().find("BEGIN CERTIFICATE"), std::string::npos);

  lib.setTarget(toSockaddr(kLoopback, agent.port()));
  lib.pinAgent(agent.certPem());
  runShellSession(lib, agent);
  // Listed addresses outside loopback are never contacted.
  EXPECT_NE(agent.stderrText().find("not contacting [::ffff:192.0.2.10]"), std::string::npos) << agent.stderrText();
}

TEST(FakeAgentProcess, ThroughTheRelay) {
  FakeRelay relay;
  LibrarySide lib;
  const sockaddr_in6 relayAddress = toSockaddr(kLoopback, relay.port());
  const MeetingRequest request = requestThroughRelay(lib, relay);

  FakeAgentOptions options;
  options.paths = "relay";
  FakeAgent agent(request, options);
  // The agent reports what the relay saw of it.
  const auto& inputs = agent.response().connInputs.at(0);
  ASSERT_EQ(inputs.relayAddrs.size(), 1u);
  EXPECT_EQ(inputs.relayAddrs[0].port, relay.port());
  EXPECT_EQ(inputs.relayReflexiveAddrs.at(0).ipv6, kLoopback);
  EXPECT_EQ(inputs.relayReflexiveAddrs.at(0).port, agent.port());
  EXPECT_EQ(inputs.relayMiMoOrigins, std::vector<uint8_t>{0});
  EXPECT_EQ(inputs.relayRtts.size(), 1u);
  EXPECT_TRUE(inputs.internalIpv6s.empty());

  lib.setTarget(relayAddress);
  lib.pinAgent(agent.certPem());
  runShellSession(lib, agent);
}

// The direct path goes dark both ways in mid-session while the relayed path
// works: the agent must carry on through the relay (its pings on the direct
// path go unanswered while the relay answers), send no more DTLS into the
// dark, and come back to the direct path once it answers again.
TEST(FakeAgentProcess, CarrierMovesToTheRelayWhileTheDirectPathIsDarkAndBack) {
  FakeRelay relay;
  LibrarySide lib;
  const sockaddr_in6 relayAddress = toSockaddr(kLoopback, relay.port());
  FakeAgent agent(requestThroughRelay(lib, relay));
  ASSERT_EQ(agent.response().connInputs.at(0).relayAddrs.size(), 1u) << agent.stderrText();
  const sockaddr_in6 direct = toSockaddr(kLoopback, agent.port());
  lib.setTarget(direct);
  lib.pinAgent(agent.certPem());
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.established() || lib.handshakeFailed(); }, std::chrono::seconds(90)))
      << agent.stderrText();
  ASSERT_TRUE(lib.established()) << agent.stderrText();
  lib.sendInput("echo o''ne\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.output().find("one\r\n") != std::string::npos; })) << agent.stderrText();
  const std::string toDirect = "carrier now direct path to ";
  const std::string toRelay = "carrier now relayed path through " + endpointText(relayAddress);
  // The relay may have answered first; the direct path carries by now.
  ASSERT_TRUE(lib.pumpUntil([&] {
    const std::string log = agent.stderrText();
    return log.rfind(toDirect) != std::string::npos &&
           (log.rfind(toRelay) == std::string::npos || log.rfind(toRelay) < log.rfind(toDirect));
  })) << agent.stderrText();
  const size_t movesToRelay = count(agent.stderrText(), toRelay);

  lib.darken(direct);
  lib.setTarget(relayAddress);
  lib.sendInput("echo t''wo\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.output().find("two\r\n") != std::string::npos; })) << agent.stderrText();
  EXPECT_EQ(count(agent.stderrText(), toRelay), movesToRelay + 1) << agent.stderrText();
  // What it sent into the dark went before the move, and so arrived before
  // "two" came through the relay: nothing more may come.
  const uint64_t lost = lib.dtlsLostInTheDark();
  lib.sendInput("echo th''ree\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.output().find("three\r\n") != std::string::npos; }))
      << agent.stderrText();
  EXPECT_EQ(lib.dtlsLostInTheDark(), lost);

  const size_t movesToDirect = count(agent.stderrText(), toDirect);
  lib.light();
  ASSERT_TRUE(lib.pumpUntil([&] { return count(agent.stderrText(), toDirect) > movesToDirect; }))
      << agent.stderrText();
  lib.setTarget(direct);
  lib.sendInput("echo fo''ur; exit\n");
  ASSERT_TRUE(lib.pumpUntil([&] { return lib.closedByAgent(); })) << agent.stderrText();
  EXPECT_NE(lib.output().find("four\r\n"), std::string::npos) << lib.output();
  EXPECT_EQ(agent.waitForExit(std::chrono::seconds(30)), 0) << agent.stderrText();
}

TEST(FakeAgentProcess, SurvivesDroppedDuplicatedAndReorderedDatagrams) {
  LibrarySide lib;
  FakeAgentOptions options;
  options.drop = 0.1;
  options.duplicate = 0.1;
  options.reorder = 0.1;
  options.seed = 7;
  // Lost handshake flights wait for the retransmission timer, which backs off.
  options.handshakeTimeoutSeconds = 90;
  FakeAgent agent(requestFor(lib), options);
  lib.setTarget(toSockaddr(kLoopback, agent.port()));
  lib.pinAgent(agent.certPem());
  runShellSession(lib, agent);
}

// The library completes the handshake first; when its last flight is lost
// the agent must retransmit its own for as long as its retransmission
// schedule allows, not for a fixed time from the handshake's start. With a
// limit of 5 s the flight goes out at 0, 1, 3 and 7 s; here only the answer
// to the fourth copy arrives.
TEST(FakeAgentProcess, RetransmitsItsLastFlightUntilTheLibrarysAnswerArrives) {
  LibrarySide lib;
  lib.loseLastFlightUntilCopy(4);
  FakeAgentOptions options;
  options.handshakeTimeoutSeconds = 5;
  FakeAgent agent(requestFor(lib), options);
  lib.setTarget(toSockaddr(kLoopback, agent.port()));
  lib.pinAgent(agent.certPem());
  ASSERT_TRUE(lib.pumpUntil([&] { return agent.stderrText().find("DTLS session established") != std::string::npos ||
                                         !agent.running(); },
                            std::chrono::seconds(30)))
      << agent.stderrText();
  EXPECT_EQ(lib.lastFlightCopies(), 4) << agent.stderrText();
  runShellSession(lib, agent);

  // With no answer at all it gives up once a wait of 5 s (the fourth, of
  // 8 s) has passed unanswered.
  LibrarySide silent;
  silent.loseLastFlightUntilCopy(1000);
  FakeAgent gaveUp(requestFor(silent), options);
  silent.setTarget(toSockaddr(kLoopback, gaveUp.port()));
  silent.pinAgent(gaveUp.certPem());
  ASSERT_TRUE(silent.pumpUntil([&] { return !gaveUp.running(); }, std::chrono::seconds(40))) << gaveUp.stderrText();
  EXPECT_EQ(gaveUp.waitForExit(std::chrono::seconds(1)), 3);
  EXPECT_NE(gaveUp.stderrText().find("DTLS handshake timed out"), std::string::npos) << gaveUp.stderrText();
  EXPECT_EQ(silent.lastFlightCopies(), 4);
}

TEST(FakeAgentProcess, CertificateFaultsFailTheHandshake) {
  for (const bool wrong : {true, false}) {
    SCOPED_TRACE(wrong ? "wrong certificate" : "no certificate");
    LibrarySide lib;
    FakeAgentOptions options;
    options.wrongCert = wrong;
    options.noCert = !wrong;
    FakeAgent agent(requestFor(lib), options);
    lib.setTarget(toSockaddr(kLoopback, agent.port()));
    lib.pinAgent(agent.certPem());
    ASSERT_TRUE(lib.pumpUntil([&] { return lib.established() || lib.handshakeFailed(); })) << agent.stderrText();
    EXPECT_TRUE(lib.handshakeFailed());
    // The refusal reaches the agent as an alert: it gives up with status 3.
    EXPECT_EQ(agent.waitForExit(std::chrono::seconds(60)), 3) << agent.stderrText();
  }
}

TEST(FakeAgentProcess, SilentAndPonglessAgents) {
  {
    LibrarySide lib;
    FakeAgentOptions options;
    options.silent = true;
    FakeAgent agent(requestFor(lib), options);
    lib.setTarget(toSockaddr(kLoopback, agent.port()));
    lib.pinAgent(agent.certPem());
    lib.pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(lib.datagramsReceived(), 0u);
    EXPECT_TRUE(agent.running());
  }
  {
    LibrarySide lib;
    FakeAgentOptions options;
    options.noPong = true;
    FakeAgent agent(requestFor(lib), options);
    lib.setTarget(toSockaddr(kLoopback, agent.port()));
    lib.pinAgent(agent.certPem());
    // The agent still pings; this side pings back through its own answers
    // only, so it sees pings and no pongs.
    ASSERT_TRUE(lib.pumpUntil([&] { return lib.pingsReceived() >= 3; }));
    EXPECT_EQ(lib.pongsReceived(), 0u);
  }
}

TEST(FakeAgentProcess, RefusesBadRequestsAndTargetsOutsideLoopback) {
  hvtest::TempDir dir;
  hvtest::writeFile(dir.file("request.json"), R"({"commanderCert": 5})");
  hvtest::ChildProcess bad({FakeAgent::executable(), "--request", dir.file("request.json")}, dir.file("out"),
                           dir.file("err"));
  EXPECT_EQ(bad.wait(std::chrono::seconds(30)), 2);
  EXPECT_NE(hvtest::readFile(dir.file("err")).find("bad meeting request"), std::string::npos);

  for (const char* flag : {"--peer-host", "--advertise"}) {
    hvtest::ChildProcess outside({FakeAgent::executable(), flag, "10.1.2.3"}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(outside.wait(std::chrono::seconds(30)), 1) << flag;
  }
  hvtest::ChildProcess allowed(
      {FakeAgent::executable(), "--allow-net", "10.1.2.0/24", "--peer-host", "10.1.2.3", "--request", dir.file("request.json")},
      dir.file("out"), dir.file("err"));
  EXPECT_EQ(allowed.wait(std::chrono::seconds(30)), 2);  // the flags pass; the request does not
}

}  // namespace
}  // namespace fake_agent
