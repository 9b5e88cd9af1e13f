#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "address_sanitized.h"
#include "orvelapi/json_reader.h"
#include "orvelapi/json_writer.h"
#include "orvelapi/model_json.h"

namespace orvelapi {
namespace {

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

std::string jsonNumber(double value) {
    std::string out;
    EXPECT_FALSE(appendJsonNumber(out, value).has_value()) << value;
    return out;
}

TEST(JsonWriter, EscapesTextsAsTheServiceReadsThem) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"\x7f", "\"\x7f\""},
        {"é€😀", "\"é€😀\""},
        // Every byte that does not begin well-formed UTF-8 becomes one U+FFFD.
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(JsonWriter, WritesDoublesInTheShortestFormThatReadsBack) {
    const struct {
        double in;
        const char* out;
    } cases[] = {
        {21, "21"},
        {0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e-6, "0.000001"},
        {9.99e-7, "9.99e-7"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {9007199254740993.0, "9007199254740992"},
        {1152921504606846976.0, "1152921504606847000"},
        {123.456, "123.456"},
        {0.000123, "0.000123"},
        {1234567.0, "1234567"},
        {-1.5e300, "-1.5e+300"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.in), c.out);

    // Every form reads back to the value it came from.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double value = 0;
        std::memcpy(&value, &state, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = jsonNumber(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }

    std::string out;
    EXPECT_TRUE(appendJsonNumber(out, std::nan("")).has_value());
    EXPECT_TRUE(appendJsonNumber(out, std::numeric_limits<double>::infinity()).has_value());
    EXPECT_TRUE(toJson(JsonValue{JsonObject{{"x", -std::numeric_limits<double>::infinity()}}}).error.has_value());
}

TEST(JsonWriter, WritesFreeFormObjectsWithSortedKeysAtEveryLevel) {
    JsonObject inner;
    inner["b"] = 1;
    inner["a"] = JsonArray{true, nullptr, "x"};
    JsonObject outer;
    outer["z"] = inner;
    outer["B"] = 2.5;
    outer["é"] = "";
    outer["a"] = JsonObject{};
    auto text = toJson(JsonValue{outer});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text.value, R"({"B":2.5,"a":{},"z":{"a":[true,null,"x"],"b":1},"é":""})");
}

TEST(JsonWriter, IndentsWithPrefixAndKeepsEmptyContainersOnOneLine) {
    JsonObject value;
    value["b"] = JsonObject{{"x", JsonArray{1, JsonObject{}}}, {"e", JsonArray{}}};
    value["a"] = "<&>";
    auto text = toIndentedJson(JsonValue{value}, "          ", "  ");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text.value,
              "{\n"
              "            \"a\": \"\\u003c\\u0026\\u003e\",\n"
              "            \"b\": {\n"
              "              \"e\": [],\n"
              "              \"x\": [\n"
              "                1,\n"
              "                {}\n"
              "              ]\n"
              "            }\n"
              "          }");
    EXPECT_EQ(*toIndentedJson(JsonValue{JsonObject{}}, "          ", "  ").value, "{}");
    EXPECT_EQ(*toIndentedJson(JsonValue{JsonObject{{"secret_key", "k"}}}, "", "  ").value,
              "{\n  \"secret_key\": \"k\"\n}");
}

TEST(JsonReader, BodyMustHoldExactlyOneValue) {
    for (std::string_view bad : {"", " ", "\n", "{", "[1,2", "{\"a\":1", "1 2", "{} x", "{}{}", "nul", "'x'",
                                 "\xEF\xBB\xBF{}", "{\"a\":01}", "[1,]"}) {
        auto parsed = parseJson(bad);
        EXPECT_FALSE(parsed) << "body: " << bad;
        if (!parsed) {
            EXPECT_FALSE(parsed.error->message.empty());
        }
    }
    for (std::string_view good : {"{}", " \t\r\n{} \n", "null", "[]", "\"x\"", "-1.5e3"}) {
        EXPECT_TRUE(parseJson(good)) << "body: " << good;
    }
}

TEST(JsonReader, TurnsInvalidTextIntoReplacementCharacters) {
    const struct {
        std::string body;
        std::string text;
    } cases[] = {
        {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
        {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud800")", "\xEF\xBF\xBD"},
        {R"("\udc00x")", "\xEF\xBF\xBDx"},
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\\ud800")", "\\ud800"},
        {R"("\"\ud800")", "\"\xEF\xBF\xBD"},
        {R"("\u00e9\u0000")", std::string("é\0", 3)},
    };
    for (const auto& c : cases) {
        auto parsed = parseJson(c.body);
        ASSERT_TRUE(parsed) << c.body << ": " << parsed.error->message;
        EXPECT_EQ(parsed.value->text, c.text) << c.body;
    }
    // Outside a string a stray byte stays a syntax error.
    EXPECT_FALSE(parseJson("{\"a\":1}\xff"));
}

// Runs fn on a thread with a 512 KB stack, the smallest a program thread
// gets (AddressSanitizer's red zones make every frame several times larger).
void onSmallStack(void (*fn)()) {
#if defined(HV_ADDRESS_SANITIZED)
    constexpr std::size_t kStack = 4 * 512 * 1024;
#else
    constexpr std::size_t kStack = 512 * 1024;
#endif
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      reinterpret_cast<void (*)()>(arg)();
                      return nullptr;
                  },
                  reinterpret_cast<void*>(fn)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithoutCrashing) {
    onSmallStack([] {
        EXPECT_FALSE(parseJson(std::string(200000, '[')));
        EXPECT_FALSE(parseJson(std::string(1001, '[') + std::string(1001, ']')));
        // The deepest document accepted goes through every recursive walk.
        std::string deepest = "{\"sysinfo\":";
        for (int i = 0; i < 998; ++i) deepest += i % 2 ? "[" : "{\"k\":";
        deepest += "1";
        for (int i = 997; i >= 0; --i) deepest += i % 2 ? "]" : "}";
        deepest += "}";
        auto agent = decodeJson<Agent>(deepest);
        ASSERT_TRUE(agent) << agent.error->message;
        auto compact = toJson(JsonValue{*agent.value->Sysinfo});
        ASSERT_TRUE(compact);
        EXPECT_EQ(*compact.value, deepest.substr(11, deepest.size() - 12));
        EXPECT_TRUE(toIndentedJson(JsonValue{*agent.value->Sysinfo}, "          ", "  "));
    });
}

TEST(JsonReader, ObjectsKeepEveryMemberInDocumentOrder) {
    auto parsed = parseJson(R"({"b":1,"a":[true,{"x":null}],"b":"two","":{}})");
    ASSERT_TRUE(parsed);
    const JsonNode& root = *parsed.value;
    ASSERT_EQ(root.kind, JsonNode::Kind::Object);
    EXPECT_EQ(root.keys, (std::vector<std::string>{"b", "a", "b", ""}));
    ASSERT_EQ(root.items.size(), root.keys.size());
    EXPECT_EQ(root.items[0].integer, 1);
    ASSERT_EQ(root.items[1].kind, JsonNode::Kind::Array);
    EXPECT_TRUE(root.items[1].keys.empty());
    ASSERT_EQ(root.items[1].items.size(), 2u);
    EXPECT_EQ(root.items[1].items[1].keys, std::vector<std::string>{"x"});
    EXPECT_EQ(root.items[1].items[1].items.at(0).kind, JsonNode::Kind::Null);
    EXPECT_EQ(root.items[2].text, "two");
    EXPECT_EQ(root.items[3].kind, JsonNode::Kind::Object);
    EXPECT_TRUE(root.items[3].items.empty());
}

TEST(JsonReader, FreeFormValuesKeepEveryMemberAsDoubles) {
    auto parsed = parseJson(R"({"n":21,"big":123456789012345678901234567890,"f":-0.5,"s":"x","l":[1,{"k":null}],)"
                            R"("t":true,"dup":1,"dup":2})");
    ASSERT_TRUE(parsed);
    JsonValue value = toJsonValue(*parsed.value);
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(value.find("n")->asNumber(), 21.0);
    EXPECT_EQ(value.find("big")->asNumber(), 1.2345678901234568e29);
    EXPECT_EQ(value.find("dup")->asNumber(), 2.0);
    EXPECT_EQ(*toJson(value).value,
              R"({"big":1.2345678901234568e+29,"dup":2,"f":-0.5,"l":[1,{"k":null}],"n":21,"s":"x","t":true})");
    EXPECT_FALSE(parseJson(R"({"x":1e400})"));
}

// --- Records

TEST(JsonRecords, AgentFieldsAndPresence) {
    auto agent = decodeJson<Agent>(R"({"created_at":1700000000,"id":"agent_1","name":"/a/b","notes":{"k":"v"},)"
                                   R"("object":"agent","status":"some_new_state","status_updated_at":5,)"
                                   R"("sysinfo":{"os":"linux","cpus":8},"extra":[1,2,3]})");
    ASSERT_TRUE(agent) << agent.error->message;
    EXPECT_EQ(agent.value->CreatedAt, 1700000000);
    EXPECT_EQ(agent.value->Id, "agent_1");
    EXPECT_EQ(agent.value->Name, std::optional<std::string>("/a/b"));
    EXPECT_EQ(agent.value->Status, "some_new_state");
    EXPECT_EQ(agent.value->StatusUpdatedAt, std::optional<std::int64_t>(5));
    ASSERT_TRUE(agent.value->Sysinfo);
    EXPECT_EQ(*toJson(JsonValue{*agent.value->Sysinfo}).value, R"({"cpus":8,"os":"linux"})");
    ASSERT_TRUE(agent.value->Notes);

    auto noName = decodeJson<Agent>(R"({"id":"x"})");
    ASSERT_TRUE(noName);
    EXPECT_FALSE(noName.value->Name.has_value());
    EXPECT_FALSE(noName.value->StatusUpdatedAt.has_value());
    EXPECT_FALSE(noName.value->Sysinfo.has_value());
    auto nullName = decodeJson<Agent>(R"({"name":null,"sysinfo":null,"created_at":null})");
    ASSERT_TRUE(nullName);
    EXPECT_FALSE(nullName.value->Name.has_value());
    EXPECT_FALSE(nullName.value->Sysinfo.has_value());
    EXPECT_EQ(nullName.value->CreatedAt, 0);
    auto emptyName = decodeJson<Agent>(R"({"name":""})");
    ASSERT_TRUE(emptyName);
    EXPECT_EQ(emptyName.value->Name, std::optional<std::string>(""));
}

TEST(JsonRecords, MembersMatchExactlyThenIgnoringCase) {
    auto agent = decodeJson<Agent>(R"({"ID":"upper","Created_At":7,"STATUS":"s"})");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent.value->Id, "upper");
    EXPECT_EQ(agent.value->CreatedAt, 7);
    EXPECT_EQ(agent.value->Status, "s");
    // Members are taken in the order written: the later one wins.
    EXPECT_EQ(decodeJson<Agent>(R"({"id":"a","Id":"b"})").value->Id, "b");
    // Unicode case folding: KELVIN SIGN is a capital k.
    auto relay = decodeJson<Relay>("{\"api_\xE2\x84\xAA" "ey\":\"QUJD\"}");
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay.value->ApiKey, "QUJD");
    EXPECT_EQ(decodeJson<Agent>(R"({"i d":"x"})").value->Id, "");
}

TEST(JsonRecords, IntegersAreStrict) {
    for (std::string_view bad : {R"({"created_at":1.5})", R"({"created_at":1e3})", R"({"created_at":"5"})",
                                 R"({"created_at":1.0})", R"({"created_at":9223372036854775808})",
                                 R"({"created_at":-9223372036854775809})", R"({"created_at":true})",
                                 R"({"created_at":[]})"}) {
        auto agent = decodeJson<Agent>(bad);
        EXPECT_FALSE(agent) << bad;
        if (!agent) {
            EXPECT_NE(agent.error->message.find("Agent.created_at"), std::string::npos) << agent.error->message;
        }
    }
    EXPECT_EQ(decodeJson<Agent>(R"({"created_at":9223372036854775807})").value->CreatedAt,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(decodeJson<Agent>(R"({"created_at":-9223372036854775808})").value->CreatedAt,
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(decodeJson<Agent>(R"({"created_at":-0})").value->CreatedAt, 0);

    // Narrower integers, as the program reads its meeting records.
    const struct {
        const char* body;
        bool ok;
        std::uint16_t value;
    } ports[] = {{"65535", true, 65535}, {"0", true, 0}, {"65536", false, 0}, {"-1", false, 0}, {"1.5", false, 0}};
    for (const auto& c : ports) {
        auto node = parseJson(c.body);
        ASSERT_TRUE(node);
        std::uint16_t port = 0;
        auto err = readInteger(*node.value, port, "port");
        EXPECT_EQ(!err.has_value(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(port, c.value);
        }
    }
}

TEST(JsonRecords, WrongKindsFailTheWholeReading) {
    for (std::string_view bad : {R"({"data":{}})", R"({"data":[1]})", R"({"data":[{"id":5}]})", R"({"has_more":"yes"})",
                                 R"({"object":1})", R"([])", R"("list")", R"(5)", R"({"data":[{"sysinfo":[1]}]})",
                                 R"({"data":[{"notes":"n"}]})"}) {
        EXPECT_FALSE(decodeJson<AgentList>(bad)) << bad;
    }
    auto deep = decodeJson<AgentList>(R"({"data":[{},{"name":7}]})");
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error->message.find("AgentList.data[1].name"), std::string::npos) << deep.error->message;
}

TEST(JsonRecords, NullAndMissingListsAndRecordsAreEmpty) {
    for (std::string_view body : {"null", "{}", R"({"data":null})", R"({"data":null,"has_more":null})"}) {
        auto list = decodeJson<AgentList>(body);
        ASSERT_TRUE(list) << body;
        EXPECT_TRUE(list.value->Data.empty());
        EXPECT_FALSE(list.value->HasMore);
    }
    auto withNullEntry = decodeJson<TeamList>(R"({"data":[null,{"id":"t","is_suspended":true,"role":"owner"}],"has_more":true})");
    ASSERT_TRUE(withNullEntry);
    ASSERT_EQ(withNullEntry.value->Data.size(), 2u);
    EXPECT_EQ(withNullEntry.value->Data[0].Id, "");
    EXPECT_TRUE(withNullEntry.value->Data[1].IsSuspended);
    EXPECT_EQ(withNullEntry.value->Data[1].Role, "owner");
    EXPECT_FALSE(withNullEntry.value->Data[1].Name.has_value());
    EXPECT_TRUE(withNullEntry.value->HasMore);

    auto deployment = decodeJson<Deployment>(R"({"agent_settings":{},"num_uses":3})");
    ASSERT_TRUE(deployment);
    ASSERT_TRUE(deployment.value->AgentSettings);
    EXPECT_FALSE(deployment.value->AgentSettings->ConsentPolicy);
    EXPECT_FALSE(decodeJson<Deployment>(R"({"agent_settings":null})").value->AgentSettings);
    EXPECT_EQ(decodeJson<Deployment>(R"({"agent_settings":{"consent_policy":"ask"}})").value->AgentSettings->ConsentPolicy,
              std::optional<std::string>("ask"));
}

TEST(JsonRecords, EveryAnswerRecordReadsItsMembers) {
    auto relays = decodeJson<RelayList>(
        R"({"data":[{"addr":{"ipv6":"AAAAAAAAAAAAAP//fwAAAQ==","port":3478},"api_key":"AQIDBAUGBwg=","type":"TLS_TUNNEL"}],"object":"list"})");
    ASSERT_TRUE(relays);
    ASSERT_EQ(relays.value->Data.size(), 1u);
    EXPECT_EQ(relays.value->Data[0].Addr.Ipv6, "AAAAAAAAAAAAAP//fwAAAQ==");
    EXPECT_EQ(relays.value->Data[0].Addr.Port, 3478);
    EXPECT_EQ(relays.value->Data[0].ApiKey, "AQIDBAUGBwg=");
    EXPECT_EQ(relays.value->Data[0].Type, RelayTypeTLSTUNNEL);
    EXPECT_EQ(relays.value->Object, "list");

    auto meeting = decodeJson<Meeting>(R"({"object":"meeting","response":{"agentCert":"PEM","connInputs":[]}})");
    ASSERT_TRUE(meeting);
    ASSERT_TRUE(meeting.value->Response);
    EXPECT_EQ(meeting.value->Response->at("agentCert").asString(), "PEM");
    EXPECT_FALSE(decodeJson<Meeting>(R"({"response":null})").value->Response);

    auto moved = decodeJson<MoveDirResult>(R"({"agents_moved":4,"object":"move_dir_result"})");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.value->AgentsMoved, 4);
    auto deleted = decodeJson<DeletedDeployment>(R"({"deleted":true,"id":"dep_x","object":"deployment"})");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted.value->Deleted);
    EXPECT_EQ(deleted.value->Id, "dep_x");
    auto hits = decodeJson<AgentSearchResultList>(R"({"data":[{"id":"a","name":"","object":"agent","status":"online"}]})");
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits.value->Data.at(0).Status, "online");
    auto error = decodeJson<ServiceError>(R"({"error":{"message":"m","type":"agent_busy_error"}})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.value->Error.Message, "m");
    EXPECT_EQ(error.value->Error.Type, ErrorErrorTypeAgentBusyError);
    EXPECT_FALSE(decodeJson<ServiceError>(R"({"error":"busy"})"));
}

TEST(JsonRecords, RequestBodiesFollowTheWritingRules) {
    CreateDeploymentRequest plain{std::nullopt, "/", "generated", "team_1"};
    EXPECT_EQ(*encodeJson(plain).value, R"({"name_prefix":"/","naming_policy":"generated","team":"team_1"})");
    CreateDeploymentRequest ask{AgentSettings{std::string("ask")}, "/a/", "use_hostname", "t"};
    EXPECT_EQ(*encodeJson(ask).value,
              R"({"agent_settings":{"consent_policy":"ask"},"name_prefix":"/a/","naming_policy":"use_hostname","team":"t"})");
    CreateDeploymentRequest emptySettings{AgentSettings{}, "", "", ""};
    EXPECT_EQ(*encodeJson(emptySettings).value, R"({"agent_settings":{},"name_prefix":"","naming_policy":"","team":""})");

    EXPECT_EQ(*encodeJson(MoveDirRequest{}).value, R"({"current_dir":"","new_dir":"","team":""})");
    EXPECT_EQ(*encodeJson(MoveAgentRequest{"/x<y>&z"}).value, R"({"name":"/x\u003cy\u003e\u0026z"})");

    CreateMeetingRequest unset{"agent_1", std::nullopt, std::nullopt};
    EXPECT_EQ(*encodeJson(unset).value, R"({"agent":"agent_1","relay_conns":null,"request":null})");
    CreateMeetingRequest empty{"a", std::vector<RelayConn>{}, JsonObject{}};
    EXPECT_EQ(*encodeJson(empty).value, R"({"agent":"a","relay_conns":[],"request":{}})");
    JsonObject request;
    request["b"] = 1;
    request["a"] = 21;
    RelayConn conn{"AAAA", std::vector<std::int64_t>{40000}, Addr{"BBBB", 3478}, RelayConnRelayTypeUDPPROXY};
    RelayConn unsetPorts{"", std::nullopt, Addr{}, ""};
    CreateMeetingRequest full{"a", std::vector<RelayConn>{conn, unsetPorts}, request};
    EXPECT_EQ(*encodeJson(full).value,
              R"({"agent":"a","relay_conns":[{"reflexive_ipv6":"AAAA","reflexive_ports":[40000],)"
              R"("relay_addr":{"ipv6":"BBBB","port":3478},"relay_type":"UDP_PROXY"},)"
              R"({"reflexive_ipv6":"","reflexive_ports":null,"relay_addr":{"ipv6":"","port":0},"relay_type":""}],)"
              R"("request":{"a":21,"b":1}})");
    JsonObject broken;
    broken["x"] = std::nan("");
    EXPECT_FALSE(encodeJson(CreateMeetingRequest{"a", std::nullopt, broken}));

    EXPECT_EQ(*encodeJson(CreateApiKeyRequest{std::nullopt, "n"}).value, R"({"name":"n"})");
    EXPECT_EQ(*encodeJson(UpdateApiKeyRequest{std::string(""), std::nullopt}).value, R"({"description":""})");
}

// The toolkit as the program reads records of its own.
struct Inputs {
    std::uint16_t internalPort = 0;
    std::vector<std::string> addresses;
    std::vector<std::uint16_t> rtts;
};
struct Reply {
    std::string cert;
    std::optional<bool> flag;
    std::vector<Inputs> inputs;
};

Status readInputs(const JsonNode& n, Inputs& r, const std::string& where) {
    return readObject(n, where, {field("internalPort", r.internalPort), listField("internalIpv6s", r.addresses),
                                 listField("relayRtts", r.rtts)});
}

Result<Reply> readReply(std::string_view text) {
    return decodeWith<Reply>(text, "reply", [](const JsonNode& n, Reply& r, const std::string& where) {
        return readObject(n, where, {field("agentCert", r.cert), field("flag", r.flag),
                                     listField("connInputs", r.inputs, readInputs)});
    });
}

TEST(JsonToolkit, ReadsTheProgramsOwnRecords) {
    auto reply = readReply(R"({"agentCert":"PEM","AGENTCERT":"pem2","flag":true,"other":{"x":[1]},)"
                           R"("connInputs":[{"internalPort":65535,"internalIpv6s":["AAAA","BBBB"],"relayRtts":[0,12]},null]})");
    ASSERT_TRUE(reply) << reply.error->message;
    EXPECT_EQ(reply.value->cert, "pem2");
    EXPECT_EQ(reply.value->flag, std::optional<bool>(true));
    ASSERT_EQ(reply.value->inputs.size(), 2u);
    EXPECT_EQ(reply.value->inputs[0].internalPort, 65535);
    EXPECT_EQ(reply.value->inputs[0].addresses, (std::vector<std::string>{"AAAA", "BBBB"}));
    EXPECT_EQ(reply.value->inputs[0].rtts, (std::vector<std::uint16_t>{0, 12}));
    EXPECT_EQ(reply.value->inputs[1].internalPort, 0);

    const struct {
        const char* body;
        const char* where;
    } bad[] = {
        {R"({"connInputs":[{"internalPort":65536}]})", "reply.connInputs[0].internalPort"},
        {R"({"connInputs":[{"relayRtts":[1,-1]}]})", "reply.connInputs[0].relayRtts[1]"},
        {R"({"connInputs":[{"internalIpv6s":[1]}]})", "reply.connInputs[0].internalIpv6s[0]"},
        {R"({"connInputs":{}})", "reply.connInputs"},
        {R"({"flag":"true"})", "reply.flag"},
        {R"([])", "reply"},
    };
    for (const auto& c : bad) {
        auto r = readReply(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error->message.find(c.where), std::string::npos) << r.error->message;
    }
    EXPECT_EQ(readReply(R"({"connInputs":[{"internalPort":65536}]})").error->message,
              "cannot read number 65536 into reply.connInputs[0].internalPort (unsigned integer of 16 bits)");
}

}  // namespace
}  // namespace orvelapi
