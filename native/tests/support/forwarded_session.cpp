#include "forwarded_session.h"

#include <sstream>
#include <stdexcept>

namespace hvtest {

ForwardedSession startForwardedSession(const HvApi& api, AgentSessionOptions options, size_t kept) {
    ForwardedSession s;
    std::string problem;
    // The library's port is known once its inputs are: the forwarder starts
    // then, before the agent reads where the library is.
    options.rewriteRequestInputs = [&](Inputs& in) {
        try {
            s.forwarder = std::make_unique<NatForwarder>(in.internalPort, kept);
        } catch (const std::runtime_error& e) {
            problem = std::string("no forwarder: ") + e.what();
            return;
        }
        const uint16_t listen = s.forwarder->listenPort();
        // The agent tries the internal port at 127.0.0.1 and with every
        // address listed, and each relay-reflexive address with its own port
        // and the internal port: all of them must lead to the forwarder.
        in.internalPort = listen;
        in.internal.clear();
        for (RelayInputRecord& r : in.relays) {
            r.reflexive = loopbackV4();
            r.reflexivePort = listen;
        }
    };
    options.rewriteResponse = [&](fake_agent::MeetingResponse& response) {
        if (!s.forwarder) return;
        const uint16_t upstream = s.forwarder->upstreamPort();
        for (fake_agent::ConnInputs& agent : response.connInputs) {
            agent.internalPort = upstream;
            agent.internalIpv6s = {loopbackV4()};
            for (fake_agent::MeetAddr& reflexive : agent.relayReflexiveAddrs) {
                reflexive.ipv6 = loopbackV4();
                reflexive.port = upstream;
            }
        }
    };
    s.session = startAgentSession(api, options);
    if (!problem.empty() && s.session->error.empty()) s.session->error = problem;
    return s;
}

std::string bypassProblem(const ForwardedSession& s) {
    if (!s.forwarder || !s.session) return "no session";
    const std::string listen = "]:" + std::to_string(s.forwarder->listenPort());
    std::istringstream log(agentLog(*s.session));
    std::string problems;
    auto add = [&](const std::string& problem) { problems += (problems.empty() ? "" : "; ") + problem; };
    bool directPath = false;
    for (std::string line; std::getline(log, line);) {
        if (line.find("discovered path from") != std::string::npos) add(line);
        if (line.find("direct path to ") == std::string::npos) continue;
        directPath = true;
        if (line.size() < listen.size() || line.compare(line.size() - listen.size(), listen.size(), listen) != 0)
            add(line);
    }
    if (!directPath) add("the agent logged no direct path (is it verbose?)");
    return problems;
}

}  // namespace hvtest
