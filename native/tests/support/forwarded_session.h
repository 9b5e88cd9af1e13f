// Test support: a session of the library with the fake agent in which every
// direct path between the two crosses a NAT-like forwarder (testing/support),
// so that a test or a benchmark can move the agent's mapping, cut the direct
// path, or speak from the agent's mapping once the agent is gone.
// The agent is told the library is at the forwarder's listening port; the
// library is told the agent is at the forwarder's upstream port. Relays are
// left alone: a relayed path goes through the relay, not the forwarder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "nat_forwarder.h"
#include "vt_session.h"

namespace hvtest {

struct ForwardedSession {
    std::unique_ptr<NatForwarder> forwarder;  // null when the session could not start
    std::unique_ptr<AgentSession> session;    // its error is empty when every step succeeded
};

// The session's hooks are taken by the forwarding; the agent must log its
// paths (options.agent.verbose) for bypassProblem. The forwarder keeps the
// agent's latest kept datagrams (NatForwarder::captured).
ForwardedSession startForwardedSession(const HvApi& api, AgentSessionOptions options, size_t kept = 0);

// Empty when, as far as the agent's log tells, nothing went around the
// forwarder: the agent's only direct path is the forwarder's listening port
// and no datagram reached it directly from anywhere else. Otherwise what
// went around.
std::string bypassProblem(const ForwardedSession& s);

}  // namespace hvtest
