// The JSON reader, the free-form values and every record decoder of the
// service client, with the writer's round trips.
//
// The first byte picks the record type (its value modulo 17, in the order of
// kDecoders below); the rest is the body. Every body that parses also goes
// through the free-form round trip: read, write, read again gives the same
// value, and writing that gives the same text.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "orvelapi/json_reader.h"
#include "orvelapi/json_writer.h"
#include "orvelapi/model_json.h"

namespace {

using namespace orvelapi;
using hv_fuzz::quoted;

void checkFreeForm(const JsonNode& node) {
    const JsonValue value = toJsonValue(node);
    // The reader refuses numbers beyond double's range, so every value it
    // gives can be written.
    auto text = toJson(value);
    FUZZ_CHECK(text, text.error->message);
    auto reread = parseJson(*text.value);
    FUZZ_CHECK(reread, quoted(*text.value) + ": " + reread.error->message);
    const JsonValue again = toJsonValue(*reread.value);
    FUZZ_CHECK(again == value, "written as " + quoted(*text.value));
    // The text settles after one round: not at once, because a negative
    // zero is written "-0" and that reads back as the integer 0.
    auto second = toJson(again);
    FUZZ_CHECK(second, second.error->message);
    auto third = parseJson(*second.value);
    FUZZ_CHECK(third, quoted(*second.value) + ": " + third.error->message);
    auto settled = toJson(toJsonValue(*third.value));
    FUZZ_CHECK(settled && *settled.value == *second.value, quoted(*second.value) + " then " + quoted(*settled.value));

    auto indented = toIndentedJson(value, "  ", "\t");
    FUZZ_CHECK(indented, indented.error->message);
    auto fromIndented = parseJson(*indented.value);
    FUZZ_CHECK(fromIndented && toJsonValue(*fromIndented.value) == value, quoted(*indented.value));
}

// A number read into integers of several widths succeeds exactly when it is
// an integer within the width's range.
template <typename T>
void checkInteger(const JsonNode& node) {
    T out{};
    const bool ok = !readInteger(node, out, "n").has_value();
    bool fits = false;
    if (node.kind == JsonNode::Kind::Number && node.numberForm == JsonNode::NumberForm::Integer) {
        fits = std::cmp_greater_equal(node.integer, std::numeric_limits<T>::min()) &&
               std::cmp_less_equal(node.integer, std::numeric_limits<T>::max());
        if (ok) FUZZ_CHECK(std::cmp_equal(out, node.integer), node.text);
    } else if (node.kind == JsonNode::Kind::Number && node.numberForm == JsonNode::NumberForm::Unsigned) {
        fits = std::cmp_less_equal(node.unsignedInteger, std::numeric_limits<T>::max());
        if (ok) FUZZ_CHECK(std::cmp_equal(out, node.unsignedInteger), node.text);
    } else if (node.kind == JsonNode::Kind::Null) {
        fits = true;
    }
    FUZZ_CHECK(ok == fits, node.text);
}

void checkIntegers(const JsonNode& node) {
    checkInteger<std::int8_t>(node);
    checkInteger<std::uint16_t>(node);
    checkInteger<std::int32_t>(node);
    checkInteger<std::int64_t>(node);
    checkInteger<std::uint64_t>(node);
}

// Records the client both reads and writes: decode, encode, decode again
// gives the same record.
template <typename T>
void checkRecordRoundTrip(const T& record) {
    auto text = encodeJson(record);
    FUZZ_CHECK(text, text.error->message);
    auto again = decodeJson<T>(*text.value);
    FUZZ_CHECK(again, quoted(*text.value) + ": " + again.error->message);
    FUZZ_CHECK(*again.value == record, "written as " + quoted(*text.value));
}

template <typename T>
void extraChecks(const T&) {}

template <>
void extraChecks(const Addr& r) {
    checkRecordRoundTrip(r);
}

template <>
void extraChecks(const AgentSettings& r) {
    checkRecordRoundTrip(r);
}

// The meeting's free-form answer goes back out inside a meeting request: the
// request body reads back with the same object in its place.
template <>
void extraChecks(const Meeting& r) {
    CreateMeetingRequest request{r.Object, std::nullopt, r.Response};
    auto text = encodeJson(request);
    FUZZ_CHECK(text, text.error->message);
    auto parsed = parseJson(*text.value);
    FUZZ_CHECK(parsed, quoted(*text.value) + ": " + parsed.error->message);
    const JsonValue body = toJsonValue(*parsed.value);
    const JsonValue* agent = body.find("agent");
    const JsonValue* requestMember = body.find("request");
    FUZZ_CHECK(agent && agent->isString() && agent->asString() == r.Object, quoted(*text.value));
    FUZZ_CHECK(requestMember && *requestMember == (r.Response ? JsonValue{*r.Response} : JsonValue{}),
               quoted(*text.value));
}

template <typename T>
void checkDecoder(std::string_view body, const Result<JsonNode>& parsed) {
    auto decoded = decodeJson<T>(body);
    if (!parsed) {
        // A body that does not parse fails every decoder with the parser's error.
        FUZZ_CHECK(!decoded && decoded.error->message == parsed.error->message, std::string(recordName<T>()));
        return;
    }
    if (!decoded) {
        FUZZ_CHECK(!decoded.error->message.empty(), std::string(recordName<T>()));
        return;
    }
    extraChecks(*decoded.value);
}

using Decoder = void (*)(std::string_view, const Result<JsonNode>&);
constexpr Decoder kDecoders[] = {
    checkDecoder<Addr>,         checkDecoder<AgentSettings>,     checkDecoder<ServiceError>,
    checkDecoder<Agent>,        checkDecoder<AgentSearchResult>, checkDecoder<Deployment>,
    checkDecoder<Team>,         checkDecoder<Relay>,             checkDecoder<Meeting>,
    checkDecoder<DeletedAgent>, checkDecoder<DeletedDeployment>, checkDecoder<MoveDirResult>,
    checkDecoder<AgentList>,    checkDecoder<AgentSearchResultList>, checkDecoder<DeploymentList>,
    checkDecoder<TeamList>,     checkDecoder<RelayList>,
};
constexpr std::size_t kDecoderCount = sizeof kDecoders / sizeof kDecoders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto parsed = parseJson(body);
    if (parsed) {
        checkFreeForm(*parsed.value);
        checkIntegers(*parsed.value);
    } else {
        FUZZ_CHECK(parsed.error->message.starts_with("invalid JSON"), parsed.error->message);
    }
    kDecoders[data[0] % kDecoderCount](body, parsed);
    return 0;
}
