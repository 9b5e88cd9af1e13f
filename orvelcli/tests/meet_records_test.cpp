// The meeting records and the conversions between the service's, the
// binding's and the meeting's records, with hand-written JSON.
#include <gtest/gtest.h>

#include "vt/meet_records.h"

namespace {

using namespace orvelcli::cmd;
using orvelcli::native::InputsResult;

orvelapi::Relay relay(std::string ipv6, std::int64_t port, std::string key, std::string type = "UDP_PROXY") {
    orvelapi::Relay r;
    r.Addr = {std::move(ipv6), port};
    r.ApiKey = std::move(key);
    r.Type = std::move(type);
    return r;
}

// Two relays answered: A (UDP) and B (TLS tunnel).
InputsResult twoRelayInputs() {
    InputsResult in;
    in.InternalPort = 50000;
    in.InternalIPv6s = {"AAAAAAAAAAAAAP//wKgBFA=="};
    in.RelayAddrs = {{"AAAAAAAAAAAAAP//fwAAAQ==", 3478}, {"AAAAAAAAAAAAAP//fwAAAg==", 443}};
    in.RelayReflexiveAddrs = {{"AAAAAAAAAAAAAP//AQIDBA==", 61000}, {"AAAAAAAAAAAAAP//AQIDBA==", 61001}};
    in.RelayRtts = {12, 40};
    in.RelayMiMoOrigins = {0, 1};
    return in;
}

TEST(MeetRequest, TravelsAsAGenericObjectWithSortedKeys) {
    MeetRequest request;
    request.CommanderCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    request.ConnInputs = inputsToMeetConnInputs(twoRelayInputs());
    request.Width = 120;
    request.Height = -3;
    request.RelayOutputs.RelayApiKeys = {"AQIDBAUGBwg="};
    request.RelayOutputs.RelayAddrs = {{"AAAAAAAAAAAAAP//fwAAAQ==", 3478}};
    request.RelayOutputs.RelayMiMoOrigins = {0};

    EXPECT_EQ(writeMeetRequest(request).substr(0, 47), "{\"type\":1,\"commanderVersion\":21,\"commanderCert\"");
    auto object = structToMap(request);
    ASSERT_TRUE(object) << object.error->message;
    auto text = orvelapi::toJson(orvelapi::JsonValue(*object.value));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text.value,
              "{\"commanderCert\":\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\","
              "\"commanderVersion\":21,"
              "\"connInputs\":{\"internalIpv6s\":[\"AAAAAAAAAAAAAP//wKgBFA==\"],\"internalPort\":50000,"
              "\"relayAddrs\":[{\"ipv6\":\"AAAAAAAAAAAAAP//fwAAAQ==\",\"port\":3478},"
              "{\"ipv6\":\"AAAAAAAAAAAAAP//fwAAAg==\",\"port\":443}],"
              "\"relayMiMoOrigins\":\"AAE=\","
              "\"relayReflexiveAddrs\":[{\"ipv6\":\"AAAAAAAAAAAAAP//AQIDBA==\",\"port\":61000},"
              "{\"ipv6\":\"AAAAAAAAAAAAAP//AQIDBA==\",\"port\":61001}],"
              "\"relayRtts\":[12,40]},"
              "\"height\":-3,"
              "\"relayOutputs\":{\"relayAddrs\":[{\"ipv6\":\"AAAAAAAAAAAAAP//fwAAAQ==\",\"port\":3478}],"
              "\"relayApiKeys\":[\"AQIDBAUGBwg=\"],\"relayMiMoOrigins\":\"AA==\"},"
              "\"type\":1,\"width\":120}");
}

TEST(MeetRequest, EmptyListsAreWrittenEmptyNeverNull) {
    MeetRequest request;
    request.ConnInputs = inputsToMeetConnInputs(InputsResult{});
    request.RelayOutputs = filterRelayOutputs({}, {});
    auto object = structToMap(request);
    ASSERT_TRUE(object);
    auto text = orvelapi::toJson(orvelapi::JsonValue(*object.value));
    EXPECT_EQ(*text.value,
              "{\"commanderCert\":\"\",\"commanderVersion\":21,"
              "\"connInputs\":{\"internalIpv6s\":[],\"internalPort\":0,\"relayAddrs\":[],\"relayMiMoOrigins\":\"\","
              "\"relayReflexiveAddrs\":[],\"relayRtts\":[]},\"height\":0,"
              "\"relayOutputs\":{\"relayAddrs\":[],\"relayApiKeys\":[],\"relayMiMoOrigins\":\"\"},"
              "\"type\":1,\"width\":0}");
}

TEST(MeetAgentResponse, ReadsTheAgentsReply) {
    auto r = readMeetAgentResponse(
        R"({"agentCert":"PEM","extra":{"x":[1,2]},"connInputs":[{"internalIpv6s":["AAAAAAAAAAAAAP//fwAAAQ=="],)"
        R"("internalPort":41234,"relayAddrs":[{"ipv6":"AAAAAAAAAAAAAP//fwAAAQ==","port":3478}],"relayMiMoOrigins":"AA==",)"
        R"("relayReflexiveAddrs":[{"ipv6":"AAAAAAAAAAAAAP//fwAAAQ==","port":41234}],"relayRtts":[0]},{"internalPort":1}]})");
    ASSERT_TRUE(r) << r.error->message;
    EXPECT_EQ(r.value->AgentCert, "PEM");
    ASSERT_EQ(r.value->ConnInputs.size(), 2u);
    const MeetConnInputs& a = r.value->ConnInputs[0];
    EXPECT_EQ(a.InternalPort, 41234);
    EXPECT_EQ(a.InternalIPv6s, (std::vector<std::string>{"AAAAAAAAAAAAAP//fwAAAQ=="}));
    ASSERT_EQ(a.RelayAddrs.size(), 1u);
    EXPECT_EQ(a.RelayAddrs[0].Port, 3478);
    ASSERT_EQ(a.RelayReflexAddrs.size(), 1u);
    EXPECT_EQ(a.RelayReflexAddrs[0].Port, 41234);
    EXPECT_EQ(a.RelayRtts, (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(a.RelayMiMoOrigins, (std::vector<std::uint8_t>{0}));

    // Nothing to read gives no inputs, which the command reports.
    for (const char* empty : {"null", "{}", R"({"connInputs":null})", R"({"connInputs":[]})"}) {
        auto e = readMeetAgentResponse(empty);
        ASSERT_TRUE(e) << empty;
        EXPECT_TRUE(e.value->ConnInputs.empty()) << empty;
    }
}

TEST(MeetAgentResponse, WrongTypesAreReadingErrors) {
    for (const char* bad : {
             R"({"connInputs":[{"internalPort":70000}]})",
             R"({"connInputs":[{"internalPort":-1}]})",
             R"({"connInputs":[{"relayAddrs":[{"port":65536}]}]})",
             R"({"connInputs":[{"relayRtts":[1.5]}]})",
             R"({"connInputs":[{"relayRtts":["1"]}]})",
             R"({"connInputs":[{"relayMiMoOrigins":"not base64"}]})",
             R"({"connInputs":[{"relayMiMoOrigins":[0,1]}]})",
             R"({"connInputs":[{"internalIpv6s":[1]}]})",
             R"({"connInputs":{"internalPort":1}})",
             R"({"agentCert":7})",
             R"([])",
         }) {
        auto r = readMeetAgentResponse(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) {
            EXPECT_FALSE(r.error->message.empty());
        }
    }
}

TEST(RelayRecords, OutputsConnsAndOffersFollowTheRelaysThatAnswered) {
    const std::string a = "AAAAAAAAAAAAAP//fwAAAQ==", b = "AAAAAAAAAAAAAP//fwAAAg==", c = "AAAAAAAAAAAAAP//fwAAAw==";
    const std::vector<orvelapi::Relay> relays = {
        relay(a, 3478, "a2V5LWEtMDE="),
        relay(a, 3479, "a2V5LWEtMDI="),               // same address, another port: not answered
        relay(b, 443, "a2V5LWItMDE=", "TLS_TUNNEL"),
        relay(c, 70000, "a2V5LWMtMDE=", "tls_tunnel"),  // low 16 bits; the type is case-sensitive
    };
    auto outputs = relayOutputsFor(relays);
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs[2].MiMoOrigin, 1);
    EXPECT_EQ(outputs[3].MiMoOrigin, 0);
    EXPECT_EQ(outputs[3].Addr.Port, 4464);
    EXPECT_EQ(outputs[3].Addr.IPv6, c);
    EXPECT_EQ(outputs[0].ApiKey, "a2V5LWEtMDE=");

    const auto conns = relayConnsFor(twoRelayInputs());
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].RelayType, "UDP_PROXY");
    EXPECT_EQ(conns[1].RelayType, "TLS_TUNNEL");
    EXPECT_EQ(conns[1].RelayAddr.Ipv6, b);
    EXPECT_EQ(conns[1].RelayAddr.Port, 443);
    EXPECT_EQ(conns[1].ReflexiveIpv6, "AAAAAAAAAAAAAP//AQIDBA==");
    EXPECT_EQ(conns[1].ReflexivePorts, (std::vector<std::int64_t>{61001}));

    const MeetRelayOutputs offered = filterRelayOutputs(conns, relays);
    ASSERT_EQ(offered.RelayAddrs.size(), 2u);
    EXPECT_EQ(offered.RelayAddrs[0].IPv6, a);
    EXPECT_EQ(offered.RelayAddrs[0].Port, 3478);
    EXPECT_EQ(offered.RelayAddrs[1].IPv6, b);
    EXPECT_EQ(offered.RelayApiKeys, (std::vector<std::string>{"a2V5LWEtMDE=", "a2V5LWItMDE="}));
    EXPECT_EQ(offered.RelayMiMoOrigins, (std::vector<std::uint8_t>{0, 1}));
}

TEST(RelayRecords, EndpointPriorityIsTheAgentsRoundTripToTheSameAddress) {
    InputsResult in = twoRelayInputs();
    in.RelayAddrs.push_back({"AAAAAAAAAAAAAP//fwAAAw==", 9});
    in.RelayReflexiveAddrs.push_back({"AAAAAAAAAAAAAP//AQIDBA==", 1});
    in.RelayRtts.push_back(5);
    in.RelayMiMoOrigins.push_back(0);

    MeetConnInputs agent;
    // Relay A twice (the first entry counts) on another port; relay C
    // without a round-trip time; relay B not listed.
    agent.RelayAddrs = {{"AAAAAAAAAAAAAP//fwAAAQ==", 1}, {"AAAAAAAAAAAAAP//fwAAAQ==", 3478},
                        {"AAAAAAAAAAAAAP//fwAAAw==", 9}};
    agent.RelayRtts = {65535, 3};
    auto endpoints = relayEndpointsFor(in, agent);
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0].Priority, -65535);
    EXPECT_EQ(endpoints[0].Addr.Port, 3478);
    EXPECT_EQ(endpoints[1].Priority, -1);
    EXPECT_EQ(endpoints[1].MiMoOrigin, 1);  // the library's answer, not the service's type
    EXPECT_EQ(endpoints[2].Priority, -1);

    agent.RelayRtts = {0};
    EXPECT_EQ(relayEndpointsFor(in, agent)[0].Priority, 0);
    EXPECT_TRUE(relayEndpointsFor(InputsResult{}, agent).empty());

    agent.RelayReflexAddrs = {{"AAAAAAAAAAAAAP//fwAAAQ==", 40000}};
    auto externals = agentExternals(agent);
    ASSERT_EQ(externals.size(), 1u);
    EXPECT_EQ(externals[0].Port, 40000);
}

TEST(MeetingError, TypesMapToTheirMessages) {
    const struct {
        int status;
        std::string body, error;
    } cases[] = {
        {409, R"({"error":{"type":"agent_busy_error","message":"x"}})", "agent is busy with another session"},
        {409, R"({"error":{"type":"agent_offline_error"}})", "agent is offline"},
        {400, R"({"error":{"type":"agent_feature_unsupported_error","message":"m"}})",
         "agent does not support virtual terminals (update agent)"},
        {402, R"({"error":{"type":"team_suspended_error","message":"m"}})",
         "team is suspended — update your payment method"},
        {404, R"({"error":{"type":"not_found_error","message":"no such agent: a"}})", "not_found_error: no such agent: a"},
        {418, R"({"error":{"type":"x\u001b[2J","message":"m\n"}})", "x\\x1b[2J: m\\n"},
        {500, "<html>oops</html>", "create meeting failed (HTTP 500): <html>oops</html>"},
        {500, R"({"error":{"type":"","message":"m"}})", "create meeting failed (HTTP 500): {\"error\":{\"type\":\"\",\"message\":\"m\"}}"},
        {502, R"({"error":"down"})", "create meeting failed (HTTP 502): {\"error\":\"down\"}"},
        {503, "", "create meeting failed (HTTP 503): "},
        {0, "null", "create meeting failed (HTTP 0): null"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseMeetingError(c.status, c.body).message, c.error) << c.body;
}

}  // namespace
