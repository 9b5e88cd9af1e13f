// The records of `vt`: the agent's reply inside the service's meeting, the
// service's relays and meeting errors, the library's connection inputs, the
// meeting request built from them, and the binding's marshalling of base64
// addresses and keys into the C interface's arrays (against a stand-in
// function table, as the binding's tests use).
//
// The first byte picks what the rest is (its value modulo 5):
//   0 the agent's reply (JSON): what reads writes back into a meeting
//     request and reads again to the same record; its addresses reach the
//     library exactly when each is base64 of 16 bytes, decoded.
//   1 a refused meeting: [u16 status] then the body; the error names a known
//     type in its fixed words and shows no control character.
//   2 the service's relays: [u8 answered][u8 origins] then a RelayList body;
//     each relay reaches the library with its address, port (low 16 bits),
//     key (8 bytes, cut or zero-filled) and origin, or the first one that
//     cannot is named; the relays offered to the agent are those that
//     answered, in the service's order.
//   3 the library's inputs: [u16 port][u8 internal count][u8 relay count]
//     then the bytes of its arrays; the counts are taken within the arrays,
//     every address comes back as base64 of its bytes, and the meeting
//     request built from them reads back the same.
//   4 decodeIPv6: what decodes is 16 bytes that encode back to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "add_outputs_call.h"
#include "binding/binding.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "orvelapi/base64.h"
#include "orvelapi/json_writer.h"
#include "orvelapi/model_json.h"
#include "text/visible.h"
#include "vt/meet_records.h"

namespace {

using namespace orvelcli::cmd;
using hv_fuzz::Input;
using hv_fuzz::quoted;
using orvelcli::native::Binding;
using orvelcli::native::InputsResult;

// Passed as the index to every binding call in this file; each function in the table checks that
// it arrives unchanged, so a binding that drops or replaces the index fails the run.
constexpr std::int32_t kIdx = 5;

// --- The stand-in library: what the binding passed, and what hv_inputs reports.

struct Seen {
    // Counts calls into the table; checks require zero when the binding refuses its input and
    // exactly one when it accepts.
    std::int32_t calls = 0;
    // The last hv_addOutputs call, read back from its arrays by AddOutputsCall::read so checks can
    // compare rows by index.
    hvtest::AddOutputsCall add;
    // Filled by hv_convertRelays; entry i of this and the next three vectors belongs to endpoint
    // i.
    std::vector<std::string> converted;
    std::vector<std::uint16_t> convertedPorts;
    std::vector<std::uint8_t> convertedOrigins;
    std::vector<std::int32_t> priorities;

    // hv_inputs
    std::uint16_t reportPort = 0;
    // Counts written back to the binding; libraryInputs sets them from signed bytes, so they can
    // be negative or above the capacity.
    std::int32_t reportInternal = 0, reportRelays = 0;
    // Bytes that hv_inputs copies into its output arrays one after another; where they run out,
    // the arrays get zeros.
    std::vector<std::uint8_t> fill;
};
// The table's lambdas capture nothing, so what they record lives here; each check sets it to
// Seen{} before calling the binding, so counts and rows from an earlier check never leak into the
// next.
Seen g;

using hvtest::rows16;

// Each entry checks its arguments, counts the call, records what it was given in g and returns
// HV_OK, so any error the binding reports must come from the binding itself.
orvelcli::native::Functions stubFunctions() {
    orvelcli::native::Functions f;
    f.addOutputs = [](std::int32_t idx, std::uint16_t port, const std::uint8_t (*internal)[16], std::int32_t nInternal,
                      const std::uint8_t (*external)[16], const std::uint16_t* externalPorts, std::int32_t nExternal,
                      const std::uint8_t (*relays)[16], const std::uint16_t* relayPorts, const std::uint8_t (*keys)[8],
                      const std::uint8_t* origins, std::int32_t nRelays) -> std::int32_t {
        // All array pointers must be non-null even when their counts are zero, so the binding must
        // pass real arrays for empty lists.
        FUZZ_CHECK(idx == kIdx && internal && external && externalPorts && relays && relayPorts && keys && origins,
                   "hv_addOutputs without its arrays");
        FUZZ_CHECK(nInternal >= 0 && nExternal >= 0 && nRelays >= 0, "a negative count");
        ++g.calls;
        g.add = hvtest::AddOutputsCall::read(idx, port, internal, nInternal, external, externalPorts, nExternal, relays,
                                             relayPorts, keys, origins, nRelays);
        return HV_OK;
    };
    f.inputs = [](std::int32_t idx, std::uint16_t* port, std::uint8_t (*internal)[16], std::int32_t* nInternal,
                  std::uint8_t (*relays)[16], std::uint16_t* relayPorts, std::uint8_t (*reflexive)[16],
                  std::uint16_t* reflexivePorts, std::uint16_t* rtts, std::uint8_t* origins,
                  std::int32_t* nRelays) -> std::int32_t {
        // The binding must pass kInputsCapacity in both counts; the function then overwrites them
        // with the reported counts.
        FUZZ_CHECK(idx == kIdx && *nInternal == orvelcli::native::kInputsCapacity &&
                       *nRelays == orvelcli::native::kInputsCapacity,
                   "hv_inputs without its capacities");
        ++g.calls;
        // One running offset for all seven arrays, so they take consecutive slices of g.fill:
        // internal at 0, relays at n*16, relay ports at n*32, reflexive at n*34, and so on.
        // libraryInputs relies on these offsets.
        std::size_t at = 0;
        auto fill = [&](void* to, std::size_t n) {
            auto* bytes = static_cast<std::uint8_t*>(to);
            for (std::size_t i = 0; i < n; ++i, ++at) bytes[i] = at < g.fill.size() ? g.fill[at] : 0;
        };
        const std::size_t n = orvelcli::native::kInputsCapacity;
        // The order of these calls fixes the offsets that libraryInputs reads back; reordering
        // them breaks its checks.
        fill(internal, n * 16);
        fill(relays, n * 16);
        fill(relayPorts, n * 2);
        fill(reflexive, n * 16);
        fill(reflexivePorts, n * 2);
        fill(rtts, n * 2);
        fill(origins, n);
        *port = g.reportPort;
        *nInternal = g.reportInternal;
        *nRelays = g.reportRelays;
        return HV_OK;
    };
    f.convertRelays = [](std::int32_t idx, const std::uint8_t (*addresses)[16], const std::uint16_t* ports,
                         const std::int32_t* priorities, const std::uint8_t* origins, std::int32_t n) -> std::int32_t {
        // n must be positive, so the binding must not call this for an empty list; checkEndpoints
        // expects zero calls then.
        FUZZ_CHECK(idx == kIdx && addresses && ports && priorities && origins && n > 0, "hv_convertRelays");
        ++g.calls;
        // Rows are kept as byte strings so they compare directly with what address() returns.
        g.converted = rows16(addresses, n);
        g.convertedPorts.assign(ports, ports + n);
        g.priorities.assign(priorities, priorities + n);
        g.convertedOrigins.assign(origins, origins + n);
        return HV_OK;
    };
    return f;
}

// --- Helpers

std::optional<std::string> address(const std::string& text) {
    // Returns the 16 decoded bytes, or nothing when decodeIPv6 refuses the text; checks use it as
    // the reference for what the binding should pass.
    auto bytes = orvelcli::native::decodeIPv6(text);
    if (!bytes) return std::nullopt;
    return *bytes.value;
}

// The index of the first text that is not an address, if any.
std::optional<std::size_t> firstBadAddress(const std::vector<std::string>& texts) {
    // Binding errors are expected to name this index, so it must be the first failure in list
    // order.
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!address(texts[i])) return i;
    return std::nullopt;
}

std::vector<std::string> addressTexts(const std::vector<MeetAddr>& addrs) {
    std::vector<std::string> out;
    for (const MeetAddr& a : addrs) out.push_back(a.IPv6);
    return out;
}

// Used only in failure messages; the internal list, relay list and reflexive list are separated by
// '|'.
std::string describe(const MeetConnInputs& c) {
    std::string out = "port " + std::to_string(c.InternalPort) + " internal";
    for (const auto& a : c.InternalIPv6s) out += " " + quoted(a);
    for (const auto* list : {&c.RelayAddrs, &c.RelayReflexAddrs}) {
        out += " |";
        for (const auto& a : *list) out += " " + quoted(a.IPv6) + ":" + std::to_string(a.Port);
    }
    out += " | rtts";
    for (auto r : c.RelayRtts) out += " " + std::to_string(r);
    out += " | origins";
    for (auto o : c.RelayMiMoOrigins) out += " " + std::to_string(o);
    return out;
}

bool sameAddrs(const std::vector<MeetAddr>& a, const std::vector<MeetAddr>& b) {
    // The four-iterator form also requires equal lengths; only IPv6 and Port are compared.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const MeetAddr& x, const MeetAddr& y) { return x.IPv6 == y.IPv6 && x.Port == y.Port; });
}

bool same(const MeetConnInputs& a, const MeetConnInputs& b) {
    return a.InternalPort == b.InternalPort && a.InternalIPv6s == b.InternalIPv6s && sameAddrs(a.RelayAddrs, b.RelayAddrs) &&
           sameAddrs(a.RelayReflexAddrs, b.RelayReflexAddrs) && a.RelayRtts == b.RelayRtts &&
           a.RelayMiMoOrigins == b.RelayMiMoOrigins;
}

// The connection inputs travel in a meeting request and come back as the
// agent's reply does: the same record, whatever was in it.
void checkRoundTrip(const MeetConnInputs& inputs, const std::string& cert) {
    // The request is turned into a JSON map, its commanderCert and connInputs values are placed as
    // agentCert and a one-element connInputs array in a reply, and the reply is serialised and
    // read back with the agent-reply reader.
    MeetRequest request;
    request.CommanderCert = cert;
    request.ConnInputs = inputs;
    auto object = structToMap(request);
    FUZZ_CHECK(object, object.error->message);
    const auto conn = object.value->find("connInputs");
    const auto certificate = object.value->find("commanderCert");
    FUZZ_CHECK(conn != object.value->end() && certificate != object.value->end(), writeMeetRequest(request));
    // The reply is built from the request's own JSON values, so the request writer and the reply
    // reader must agree on how connection inputs are encoded.
    orvelapi::JsonObject reply{{"agentCert", certificate->second}, {"connInputs", orvelapi::JsonArray{conn->second}}};
    auto text = orvelapi::toJson(orvelapi::JsonValue(reply));
    FUZZ_CHECK(text, text.error->message);
    auto again = readMeetAgentResponse(*text.value);
    FUZZ_CHECK(again, quoted(*text.value) + ": " + again.error->message);
    FUZZ_CHECK(again.value->AgentCert == cert, quoted(cert) + " came back as " + quoted(again.value->AgentCert));
    // The reply holds exactly one entry, so anything other than one entry read back is a failure.
    FUZZ_CHECK(again.value->ConnInputs.size() == 1 && same(again.value->ConnInputs[0], inputs),
               describe(inputs) + " came back from " + quoted(*text.value));
}

// --- 0: the agent's reply

void checkPeerOutputs(Binding& binding, const MeetConnInputs& agent) {
    g = Seen{};
    // There must be one external address for each reflexive address the agent listed.
    const std::vector<orvelcli::native::Addr> externals = agentExternals(agent);
    FUZZ_CHECK(externals.size() == agent.RelayReflexAddrs.size(), "externals");
    auto err = binding.AddPeerOutputs(kIdx, agent.InternalPort, agent.InternalIPv6s, externals);
    const auto badInternal = firstBadAddress(agent.InternalIPv6s);
    const auto badExternal = firstBadAddress(addressTexts(agent.RelayReflexAddrs));
    // Internal addresses are checked first, so when both lists hold bad addresses the error must
    // name the internal one; a refused call must reach the library zero times.
    if (badInternal || badExternal) {
        const std::string prefix = badInternal ? "internal ipv6 " + std::to_string(*badInternal) + ": "
                                               : "external ipv6 " + std::to_string(*badExternal) + ": ";
        FUZZ_CHECK(err && err->message.starts_with(prefix) && g.calls == 0,
                   err ? err->message + ", expected " + prefix : "accepted " + describe(agent));
        return;
    }
    FUZZ_CHECK(!err && g.calls == 1, err ? err->message : "not called");
    // Peer outputs carry no relays; port and both counts must match the agent's lists exactly.
    FUZZ_CHECK(g.add.peerInternalPort == agent.InternalPort && g.add.internal.size() == agent.InternalIPv6s.size() &&
                   g.add.external.size() == externals.size() && g.add.relays.empty(),
               "hv_addOutputs (peer) counts");
    for (std::size_t i = 0; i < g.add.internal.size(); ++i)
        FUZZ_CHECK(g.add.internal[i] == address(agent.InternalIPv6s[i]), "internal " + std::to_string(i));
    for (std::size_t i = 0; i < g.add.external.size(); ++i)
        FUZZ_CHECK(g.add.external[i] == address(externals[i].IPv6) && g.add.externalPorts[i] == externals[i].Port,
                   "external " + std::to_string(i));
}

// Checks relayEndpointsFor against a side that reached the agent's relays, then checks that
// ConvertRelays passes those endpoints on unchanged.
void checkEndpoints(Binding& binding, const MeetConnInputs& agent) {
    // This side reached the relays the agent lists, in reverse, one
    // address more than once.
    InputsResult ours;
    for (auto it = agent.RelayAddrs.rbegin(); it != agent.RelayAddrs.rend(); ++it) {
        // Port plus one, so an endpoint that copied the agent's port instead of ours fails; 65535
        // wraps to 0 through the cast.
        ours.RelayAddrs.push_back({it->IPv6, static_cast<std::uint16_t>(it->Port + 1)});
        // The origin is the list size mod 3, so agent relays A, B, C give ours C, B, A with
        // origins 1, 2, 0.
        ours.RelayMiMoOrigins.push_back(static_cast<std::uint8_t>(ours.RelayAddrs.size() % 3));
    }
    // The repeated entry gets no origin, so the origins list is one shorter and that endpoint is
    // expected to have origin 0.
    if (!ours.RelayAddrs.empty()) ours.RelayAddrs.push_back(ours.RelayAddrs.front());
    const std::vector<orvelcli::native::RelayEndpoint> endpoints = relayEndpointsFor(ours, agent);
    FUZZ_CHECK(endpoints.size() == ours.RelayAddrs.size(), "endpoints");
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& e = endpoints[i];
        FUZZ_CHECK(e.Addr.IPv6 == ours.RelayAddrs[i].IPv6 && e.Addr.Port == ours.RelayAddrs[i].Port &&
                       e.MiMoOrigin == (i < ours.RelayMiMoOrigins.size() ? ours.RelayMiMoOrigins[i] : 0),
                   "endpoint " + std::to_string(i));
        // The agent's first entry for the address decides.
        std::int32_t priority = -1;
        // The search matches by address only, not port. For agent relays A, B with RelayRtts {30},
        // A gets priority -30 and B gets -1, because B's entry has no rtt and the loop stops there
        // anyway.
        for (std::size_t j = 0; j < agent.RelayAddrs.size(); ++j) {
            if (agent.RelayAddrs[j].IPv6 != e.Addr.IPv6) continue;
            if (j < agent.RelayRtts.size()) priority = -static_cast<std::int32_t>(agent.RelayRtts[j]);
            break;
        }
        FUZZ_CHECK(e.Priority == priority, "endpoint " + std::to_string(i) + " priority " + std::to_string(e.Priority));
    }

    g = Seen{};
    auto err = binding.ConvertRelays(kIdx, endpoints);
    std::vector<std::string> texts;
    for (const auto& e : endpoints) texts.push_back(e.Addr.IPv6);
    // A refused conversion must name the first bad endpoint and must not reach the library.
    if (const auto bad = firstBadAddress(texts)) {
        const std::string prefix = "endpoint " + std::to_string(*bad) + ": ";
        FUZZ_CHECK(err && err->message.starts_with(prefix) && g.calls == 0, err ? err->message : "accepted");
        return;
    }
    FUZZ_CHECK(!err, err->message);
    // An empty endpoint list succeeds without any call, because the table refuses n equal to 0.
    FUZZ_CHECK(g.calls == (endpoints.empty() ? 0 : 1) && g.converted.size() == endpoints.size(), "hv_convertRelays");
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        FUZZ_CHECK(g.converted[i] == address(endpoints[i].Addr.IPv6) && g.convertedPorts[i] == endpoints[i].Addr.Port &&
                       g.priorities[i] == endpoints[i].Priority && g.convertedOrigins[i] == endpoints[i].MiMoOrigin,
                   "converted " + std::to_string(i));
}

void agentReply(std::string_view text) {
    auto reply = readMeetAgentResponse(text);
    // Input the reader refuses only needs a non-empty error message.
    if (!reply) {
        FUZZ_CHECK(!reply.error->message.empty(), "an empty error");
        return;
    }
    // One binding serves every entry; g is reset inside each check instead.
    Binding binding(stubFunctions());
    for (const MeetConnInputs& agent : reply.value->ConnInputs) {
        checkRoundTrip(agent, reply.value->AgentCert);
        checkPeerOutputs(binding, agent);
        checkEndpoints(binding, agent);
    }
}

// --- 1: a refused meeting

void meetingError(Input& in) {
    const int status = in.u16();
    const std::vector<std::uint8_t> bytes = in.rest();
    const std::string body(bytes.begin(), bytes.end());
    // Any status and any body must yield a message that is non-empty and that orvelcli::visible
    // leaves unchanged.
    const std::string message = parseMeetingError(status, body).message;
    FUZZ_CHECK(!message.empty(), "an empty error");
    FUZZ_CHECK(orvelcli::visible(message) == message, "control characters in " + quoted(message));
}

// --- 2: the service's relays

void serviceRelays(Input& in) {
    // Bit i%8 says whether relay i answered, so the pattern repeats every eight relays: a value of
    // 5 marks relays 0, 2, 8, 10 and so on.
    const std::uint8_t answered = in.u8();
    const std::uint8_t originBits = in.u8();
    const std::vector<std::uint8_t> bytes = in.rest();
    auto list = orvelapi::decodeJson<orvelapi::RelayList>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A body that is not a RelayList ends the run without checks.
    if (!list) return;
    const std::vector<orvelapi::Relay>& relays = list.value->Data;

    const std::vector<orvelcli::native::RelayOutput> outputs = relayOutputsFor(relays);
    FUZZ_CHECK(outputs.size() == relays.size(), "outputs");
    for (std::size_t i = 0; i < relays.size(); ++i) {
        // Ports are cut to their low 16 bits, and only the type "TLS_TUNNEL" gives origin 1.
        FUZZ_CHECK(outputs[i].Addr.IPv6 == relays[i].Addr.Ipv6 &&
                       outputs[i].Addr.Port == static_cast<std::uint16_t>(relays[i].Addr.Port) &&
                       outputs[i].ApiKey == relays[i].ApiKey &&
                       outputs[i].MiMoOrigin == (relays[i].Type == "TLS_TUNNEL" ? 1 : 0),
                   "output " + std::to_string(i));
    }

    g = Seen{};
    Binding binding(stubFunctions());
    auto err = binding.AddRelayOutputs(kIdx, outputs);
    std::optional<std::string> expected;
    // The first relay at fault decides; for a single relay, a bad address is reported before a bad
    // key.
    for (std::size_t i = 0; i < outputs.size() && !expected; ++i) {
        if (!address(outputs[i].Addr.IPv6))
            expected = "relay " + std::to_string(i) + ": ";
        else if (!orvelapi::base64Decode(outputs[i].ApiKey))
            expected = "relay " + std::to_string(i) + " api key: ";
    }
    if (expected) {
        FUZZ_CHECK(err && err->message.starts_with(*expected) && g.calls == 0,
                   (err ? err->message : std::string("accepted")) + ", expected " + *expected);
    } else {
        FUZZ_CHECK(!err, err->message);
        FUZZ_CHECK(g.calls == 1 && g.add.relays.size() == outputs.size() && g.add.internal.empty() && g.add.external.empty(),
                   "hv_addOutputs (relays)");
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            std::string key = *orvelapi::base64Decode(outputs[i].ApiKey).value;
            // The decoded key is cut or zero-filled to the slot size before it is compared, so a
            // 3-byte key is expected with zeros after it.
            key.resize(orvelcli::native::kRelayKeySlot, '\0');
            FUZZ_CHECK(g.add.relays[i] == address(outputs[i].Addr.IPv6) && g.add.relayPorts[i] == outputs[i].Addr.Port &&
                           g.add.keys[i] == key && g.add.origins[i] == outputs[i].MiMoOrigin,
                       "relay " + std::to_string(i));
        }
    }

    // The library answered from the relays the mask selects; those are the
    // relays offered to the agent, in the service's order.
    InputsResult inputs;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        if (!(answered >> (i % 8) & 1)) continue;
        inputs.RelayAddrs.push_back({relays[i].Addr.Ipv6, static_cast<std::uint16_t>(relays[i].Addr.Port)});
        // Every reflexive address uses the same text; its port and rtt are the relay's index, so
        // entries stay distinct.
        inputs.RelayReflexiveAddrs.push_back({"AAAAAAAAAAAAAP//AQIDBA==", static_cast<std::uint16_t>(i)});
        inputs.RelayRtts.push_back(static_cast<std::uint16_t>(i));
        inputs.RelayMiMoOrigins.push_back(static_cast<std::uint8_t>(originBits >> (i % 8) & 1));
    }
    const std::vector<orvelapi::RelayConn> conns = relayConnsFor(inputs);
    FUZZ_CHECK(conns.size() == inputs.RelayAddrs.size(), "conns");
    const MeetRelayOutputs offered = filterRelayOutputs(conns, relays);
    FUZZ_CHECK(offered.RelayAddrs.size() == offered.RelayApiKeys.size() &&
                   offered.RelayAddrs.size() == offered.RelayMiMoOrigins.size(),
               "the offered lists differ in length");
    // Walks the service's relays in order. A relay counts as reached when any conn matches both
    // its address and port, and each reached relay must be the next entry offered.
    std::size_t next = 0;
    for (const orvelapi::Relay& relay : relays) {
        bool reached = false;
        for (const auto& conn : conns)
            reached = reached || (conn.RelayAddr.Ipv6 == relay.Addr.Ipv6 && conn.RelayAddr.Port == relay.Addr.Port);
        if (!reached) continue;
        FUZZ_CHECK(next < offered.RelayAddrs.size() && offered.RelayAddrs[next].IPv6 == relay.Addr.Ipv6 &&
                       offered.RelayApiKeys[next] == relay.ApiKey &&
                       offered.RelayMiMoOrigins[next] == relayOrigin(relay.Type),
                   "offered relay " + std::to_string(next));
        ++next;
    }
    // After the walk, any offered entry left over has no reached relay behind it.
    FUZZ_CHECK(next == offered.RelayAddrs.size(), "more relays offered than answered");
}

// --- 3: the library's inputs

void libraryInputs(Input& in) {
    g = Seen{};
    g.reportPort = in.u16();
    // The cast through int8_t turns bytes 128 to 255 into negative counts, for example 200 into
    // -56, so the clamp below is exercised at both ends.
    g.reportInternal = static_cast<std::int8_t>(in.u8());
    g.reportRelays = static_cast<std::int8_t>(in.u8());
    g.fill = in.rest();
    Binding binding(stubFunctions());
    // Inputs must succeed whatever counts and bytes the library reports.
    auto inputs = binding.Inputs(kIdx);
    FUZZ_CHECK(inputs, inputs.error->message);
    const InputsResult& r = *inputs.value;
    const auto expectedCount = [](std::int32_t n) {
        // A negative count becomes 0, and a count above the capacity becomes the capacity.
        return static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, orvelcli::native::kInputsCapacity));
    };
    FUZZ_CHECK(r.InternalPort == g.reportPort && r.InternalIPv6s.size() == expectedCount(g.reportInternal) &&
                   r.RelayAddrs.size() == expectedCount(g.reportRelays) &&
                   r.RelayReflexiveAddrs.size() == r.RelayAddrs.size() && r.RelayRtts.size() == r.RelayAddrs.size() &&
                   r.RelayMiMoOrigins.size() == r.RelayAddrs.size(),
               "counts " + std::to_string(g.reportInternal) + " " + std::to_string(g.reportRelays));
    const std::vector<std::uint8_t>& f = g.fill;
    // Mirrors the zero-padding in hv_inputs, so bytes past the end of fill compare as zeros.
    auto bytesAt = [&](std::size_t at, std::size_t n) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(at + i < f.size() ? f[at + i] : 0);
        return out;
    };
    constexpr std::size_t n = orvelcli::native::kInputsCapacity;
    for (std::size_t i = 0; i < r.InternalIPv6s.size(); ++i)
        FUZZ_CHECK(address(r.InternalIPv6s[i]) == bytesAt(i * 16, 16), "internal " + std::to_string(i));
    for (std::size_t j = 0; j < r.RelayAddrs.size(); ++j) {
        // Relays start after n internal rows (n*16). Reflexive rows start after the relay rows and
        // the 2-byte relay ports, at n*16 + n*16 + n*2 = n*34.
        FUZZ_CHECK(address(r.RelayAddrs[j].IPv6) == bytesAt(n * 16 + j * 16, 16), "relay " + std::to_string(j));
        FUZZ_CHECK(address(r.RelayReflexiveAddrs[j].IPv6) == bytesAt(n * 34 + j * 16, 16),
                   "reflexive " + std::to_string(j));
    }

    // What the library reported goes to the service and the agent.
    const std::vector<orvelapi::RelayConn> conns = relayConnsFor(r);
    FUZZ_CHECK(conns.size() == r.RelayAddrs.size(), "conns");
    for (std::size_t j = 0; j < conns.size(); ++j) {
        // Only origin 1 maps to "TLS_TUNNEL"; 0, 2 and every other value map to "UDP_PROXY". Each
        // conn carries exactly one reflexive port.
        FUZZ_CHECK(conns[j].RelayAddr.Ipv6 == r.RelayAddrs[j].IPv6 && conns[j].RelayAddr.Port == r.RelayAddrs[j].Port &&
                       conns[j].ReflexiveIpv6 == r.RelayReflexiveAddrs[j].IPv6 &&
                       conns[j].ReflexivePorts == std::vector<std::int64_t>{r.RelayReflexiveAddrs[j].Port} &&
                       conns[j].RelayType == (r.RelayMiMoOrigins[j] == 1 ? "TLS_TUNNEL" : "UDP_PROXY"),
                   "conn " + std::to_string(j));
    }
    // Only the certificate text's round trip is checked, so any fixed text serves here.
    checkRoundTrip(inputsToMeetConnInputs(r), "-----BEGIN CERTIFICATE-----\n");
}

// --- 4: decodeIPv6

void ipv6(std::string_view text) {
    auto bytes = orvelcli::native::decodeIPv6(text);
    auto plain = orvelapi::base64Decode(text);
    if (!bytes) {
        // A refusal is correct only when the text is not base64 or decodes to some length other
        // than 16.
        FUZZ_CHECK(!plain || plain.value->size() != 16, quoted(text) + ": " + bytes.error->message);
        const std::string expected =
            plain ? "ipv6 must be 16 bytes, got " + std::to_string(plain.value->size()) : "decode ipv6 ";
        FUZZ_CHECK(bytes.error->message.starts_with(expected), bytes.error->message);
        return;
    }
    FUZZ_CHECK(bytes.value->size() == 16, quoted(text));
    // Re-encoding must give back the exact text, so decodeIPv6 must refuse any encoding of 16
    // bytes that is not the canonical one.
    FUZZ_CHECK(orvelapi::base64Encode(*bytes.value) == text, quoted(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The selector byte is needed, so an empty input does nothing.
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Input in(data + 1, size - 1);
    // The first byte mod 5 picks the case: 7 gives 2, the service's relays. Cases 0 and 4 read the
    // rest as raw text; the others parse it with Input.
    switch (data[0] % 5) {
        case 0: agentReply(rest); break;
        case 1: meetingError(in); break;
        case 2: serviceRelays(in); break;
        case 3: libraryInputs(in); break;
        default: ipv6(rest); break;
    }
    return 0;
}
