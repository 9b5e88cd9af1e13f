// Base64, URLs and the request builders of the service client.
//
// The first byte picks what the rest is fed to (its value modulo 5; the
// seeds use the letter in brackets):
//   0 [d] base64Decode: what decodes encodes back to the same text;
//   1 [e] base64Encode: every byte string encodes and decodes back;
//   2 [u] parseUrl: a parsed URL prints as text that parses to the same parts;
//   3 [q] the request builders, from a base URL, an id and query parameters:
//         the id stays one path segment, the query carries exactly the
//         parameters, and the URL parses back;
//   4 [r] resolveReference: a base URL and a relative path resolve to a URL
//         that prints and parses back to the same parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "orvelapi/base64.h"
#include "orvelapi/requests.h"
#include "orvelapi/url.h"

namespace {

using namespace orvelapi;
using hv_fuzz::quoted;
using Query = std::vector<std::pair<std::string, std::string>>;

// A failed decode must name an offset inside the text, so empty text can never fail. A successful
// one must re-encode to exactly the input, so the decoder has to refuse every text the encoder
// would not produce, such as one whose length is not a multiple of 4.
void checkBase64Decode(std::string_view text) {
    auto decoded = base64Decode(text);
    if (!decoded) {
        const std::string_view prefix = "illegal base64 data at input byte ";
        const std::string& message = decoded.error->message;
        FUZZ_CHECK(message.starts_with(prefix), message);
        // stoul reads the digits after the prefix; a message with no number there throws, which
        // the fuzzer reports as a crash.
        const std::size_t offset = std::stoul(message.substr(prefix.size()));
        FUZZ_CHECK(offset < text.size(), message + " for " + quoted(text));
        return;
    }
    // Strict decoding: one text per byte string.
    const std::string again = base64Encode(*decoded.value);
    FUZZ_CHECK(again == text, quoted(text) + " encodes back as " + quoted(again));
}

void checkBase64Encode(std::string_view bytes) {
    const std::string text = base64Encode(bytes);
    // Padded output, 4 characters per started group of 3 bytes: 0 bytes give 0, 1 to 3 give 4, and
    // 4 give (4+2)/3*4 = 8.
    FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4, quoted(text));
    auto decoded = base64Decode(text);
    FUZZ_CHECK(decoded, quoted(text) + ": " + decoded.error->message);
    FUZZ_CHECK(*decoded.value == bytes, quoted(bytes) + " came back as " + quoted(*decoded.value));
}

// Absent authority, query and fragment are named apart from empty ones, so a failure message shows
// a lost "?" or "#" even when its text is empty.
std::string describe(const Url& u) {
    return "scheme " + quoted(u.scheme) + (u.hasAuthority ? " authority" : " no authority") + " userinfo " +
           quoted(u.userinfo) + " host " + quoted(u.host) + " port " + quoted(u.port) + " path " + quoted(u.path) +
           (u.hasQuery ? " query " + quoted(u.query) : "") + (u.hasFragment ? " fragment " + quoted(u.fragment) : "");
}

// Printing the URL and parsing the text gives the same parts, and printing
// those gives the same text again.
void checkPrintsBack(const Url& url, std::string_view origin) {
    // Three steps: the printed text must parse, parse to an equal Url, and print to the same text
    // again, so one round trip reaches a fixed point.
    const std::string printed = url.toString();
    auto again = parseUrl(printed);
    FUZZ_CHECK(again, std::string(origin) + ": printed as " + quoted(printed) + " which fails: " + again.error->message);
    FUZZ_CHECK(*again.value == url, std::string(origin) + ": " + describe(url) + " printed as " + quoted(printed) +
                                        " reads back as " + describe(*again.value));
    FUZZ_CHECK(again.value->toString() == printed, quoted(printed));
}

void checkParseUrl(std::string_view text) {
    auto url = parseUrl(text);
    if (!url) {
        // Every parse error must begin with parse followed by a double quote.
        FUZZ_CHECK(url.error->message.starts_with("parse \""), url.error->message);
        return;
    }
    checkPrintsBack(*url.value, quoted(text));
    // The redacted form hides the password and is still a URL.
    const std::string redacted = url.value->redacted();
    auto hidden = parseUrl(redacted);
    FUZZ_CHECK(hidden, quoted(redacted));
    // Only userinfo with a colon has a password; with none the redacted text must equal the plain
    // print. Otherwise everything after the first colon becomes xxxxx: "u:p:q" must read back as
    // "u:xxxxx".
    const auto colon = url.value->userinfo.find(':');
    if (colon == std::string::npos) {
        FUZZ_CHECK(redacted == url.value->toString(), quoted(redacted));
    } else {
        FUZZ_CHECK(hidden.value->userinfo == url.value->userinfo.substr(0, colon) + ":xxxxx", quoted(redacted));
    }
}

void checkResolve(FuzzedDataProvider& in) {
    // Up to 256 bytes form the base text and the rest the reference; an input whose base does not
    // parse is dropped without a check.
    const std::string baseText = in.ConsumeRandomLengthString(256);
    const std::string reference = in.ConsumeRemainingBytesAsString();
    auto base = parseUrl(baseText);
    if (!base) return;
    // resolveReference takes relative-path references only: no scheme,
    // authority, query or fragment, and no leading "/".
    auto ref = parseUrl(reference);
    // References outside what resolveReference accepts are skipped rather than checked, so only
    // relative paths reach it.
    if (!ref || !ref.value->scheme.empty() || ref.value->hasAuthority || ref.value->hasQuery ||
        ref.value->hasFragment || reference.starts_with('/')) {
        return;
    }
    const Url resolved = resolveReference(*base.value, reference);
    const std::string origin = quoted(reference) + " against " + quoted(baseText);
    const Url& b = *base.value;
    // Resolving may change only the path: scheme, authority flag, userinfo, host and port come
    // from the base, and no query or fragment survives.
    FUZZ_CHECK(resolved.scheme == b.scheme && resolved.hasAuthority == b.hasAuthority && resolved.userinfo == b.userinfo &&
                   resolved.host == b.host && resolved.port == b.port,
               origin + " gave " + describe(resolved));
    FUZZ_CHECK(!resolved.hasQuery && !resolved.hasFragment, origin + " gave " + describe(resolved));
    // No dot segments but the one that keeps a path from reading as an
    // authority or a scheme.
    const std::string clean = removeDotSegments(resolved.path);
    // Two kinds of leftover dot segment are allowed. Without an authority, a path such as "/.//a"
    // cleans to "//a", and the "/." prefix is what stops "//a" from reading as an authority.
    // Without scheme or authority, "./a:b" cleans to "a:b", and the "./" prefix is what stops
    // "a:b" from reading as a scheme.
    FUZZ_CHECK(clean == resolved.path || (!b.hasAuthority && clean.starts_with("//") && resolved.path == "/." + clean) ||
                   (!b.hasAuthority && b.scheme.empty() && resolved.path == "./" + clean),
               origin + " left dot segments in " + quoted(resolved.path));
    checkPrintsBack(resolved, origin);
}

// --- Request builders

int hexDigit(char c) {
    // Upper and lower case hex are both accepted; -1 marks any other character.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The inverse of the escaping (for a query component, "+" is a space).
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Fewer than two characters after the "%" make the text invalid: "%4" at the end gives
            // nullopt.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // Two hex digits make one byte: "%2F" is 2*16+15 = 47, a "/".
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plusIsSpace && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits on "&" and keeps the order: "a=1&b=" gives (a, 1) and (b, ""). An empty query gives no
// pairs.
Query decodeQuery(std::string_view query, std::string_view origin) {
    Query pairs;
    if (query.empty()) return pairs;
    std::size_t start = 0;
    for (;;) {
        const auto amp = query.find('&', start);
        const auto item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto eq = item.find('=');
        // Each item needs an "=", even when its value is empty, so an item like "b" or an empty
        // one from "&&" fails the check.
        FUZZ_CHECK(eq != std::string_view::npos, std::string(origin) + ": " + quoted(query));
        auto name = unescape(item.substr(0, eq), true);
        auto value = unescape(item.substr(eq + 1), true);
        FUZZ_CHECK(name && value, std::string(origin) + ": " + quoted(query));
        pairs.emplace_back(std::move(*name), std::move(*value));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return pairs;
}

// A query of nullopt means the URL must carry no query; an engaged but empty Query means the same
// through the hasQuery check below.
struct Expected {
    const char* operation;
    const char* method;
    std::string path;  // the operation path without its leading "/", escaped id in place
    std::optional<Query> query;
    bool jsonBody = false;
};

void checkRequest(const Result<HttpRequest>& built, const Result<Url>& base, const Expected& e) {
    const std::string origin = e.operation;
    // With a base that does not parse, the builder must fail with exactly the error parseUrl gave
    // for the same text.
    if (!base) {
        FUZZ_CHECK(!built && built.error->message == base.error->message,
                   origin + (built ? ": built with a bad base URL" : ": " + built.error->message));
        return;
    }
    FUZZ_CHECK(built, origin + ": " + built.error->message);
    const HttpRequest& request = *built.value;
    FUZZ_CHECK(request.Method == e.method, origin);
    auto url = parseUrl(request.URL);
    FUZZ_CHECK(url, origin + ": " + quoted(request.URL) + ": " + url.error->message);
    const Url& u = *url.value;
    const Url& b = *base.value;
    FUZZ_CHECK(u.scheme == b.scheme && u.hasAuthority == b.hasAuthority && u.userinfo == b.userinfo && u.host == b.host &&
                   u.port == b.port && !u.hasFragment,
               origin + ": " + quoted(request.URL));
    // The operation path, the id one segment of it, comes last.
    FUZZ_CHECK(u.path.ends_with(e.path) &&
                   (u.path.size() == e.path.size() || u.path[u.path.size() - e.path.size() - 1] == '/'),
               origin + ": path " + quoted(u.path) + " does not end with " + quoted(e.path));
    if (e.query) {
        Query expected = *e.query;
        // The builder's query is expected sorted by name; stable_sort keeps repeated names such as
        // expand[] in the order they were given.
        std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        // An empty parameter list must leave no "?" at all, not an empty query.
        FUZZ_CHECK(u.hasQuery == !expected.empty(), origin + ": " + quoted(request.URL));
        FUZZ_CHECK(decodeQuery(u.query, origin) == expected, origin + ": query " + quoted(u.query));
    } else {
        FUZZ_CHECK(!u.hasQuery, origin + ": " + quoted(request.URL));
    }
    if (e.jsonBody) {
        // A JSON body must carry the JSON content type, read back in full with a ContentLength
        // equal to its size, and be braced as an object.
        FUZZ_CHECK(request.Header.get("Content-Type") == kJsonContentType && request.Body, origin);
        auto body = readAll(*request.Body);
        FUZZ_CHECK(body && request.ContentLength == static_cast<std::int64_t>(body.value->size()), origin);
        FUZZ_CHECK(body.value->starts_with('{') && body.value->ends_with('}'), origin + ": " + quoted(*body.value));
    } else {
        // Requests without a body must have neither a length nor a Content-Type header.
        FUZZ_CHECK(!request.Body && request.ContentLength == 0 && !request.Header.has("Content-Type"), origin);
    }
}

std::optional<std::string> maybeText(FuzzedDataProvider& in) {
    // One consumed bool decides whether the value is present, so absent optional parameters are
    // covered as well as present ones.
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeRandomLengthString(64);
}

std::optional<std::int64_t> maybeInteger(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeIntegral<std::int64_t>();
}

void addOptional(Query& q, const char* name, const std::optional<std::string>& value) {
    if (value) q.emplace_back(name, *value);
}

void addOptional(Query& q, const char* name, const std::optional<std::int64_t>& value) {
    // Integers go in as decimal text: -5 becomes "-5".
    if (value) q.emplace_back(name, std::to_string(*value));
}

void checkRequestBuilders(FuzzedDataProvider& in) {
    // All fields come from the provider in a fixed order. The same server text goes to every
    // builder and is parsed once into base for comparison.
    const std::string server = in.ConsumeRandomLengthString(128);
    const std::string id = in.ConsumeRandomLengthString(64);

    ListAgentsParams listAgents{in.ConsumeRandomLengthString(64), maybeInteger(in), maybeText(in), std::nullopt};
    if (in.ConsumeBool()) {
        listAgents.Expand.emplace();
        for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) listAgents.Expand->push_back(in.ConsumeRandomLengthString(16));
    }
    SearchAgentsParams search{in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(64), maybeInteger(in)};
    ListDeploymentsParams listDeployments{in.ConsumeRandomLengthString(64), maybeInteger(in), maybeText(in)};
    ListTeamsParams listTeams{maybeInteger(in), maybeText(in)};
    GetRelaysParams relays{in.ConsumeRandomLengthString(64)};
    MoveDirRequest moveDir{in.ConsumeRandomLengthString(32), in.ConsumeRandomLengthString(32),
                           in.ConsumeRandomLengthString(32)};
    MoveAgentRequest moveAgent{in.ConsumeRandomLengthString(32)};
    CreateDeploymentRequest deployment{std::nullopt, in.ConsumeRandomLengthString(32), in.ConsumeRandomLengthString(32),
                                       in.ConsumeRandomLengthString(32)};
    if (in.ConsumeBool()) deployment.AgentSettings = AgentSettings{maybeText(in)};
    CreateMeetingRequest meeting{in.ConsumeRandomLengthString(32), std::nullopt, std::nullopt};
    if (in.ConsumeBool()) {
        meeting.RelayConns.emplace();
        meeting.RelayConns->push_back(RelayConn{in.ConsumeRandomLengthString(24), std::vector<std::int64_t>{in.ConsumeIntegral<std::int64_t>()},
                                                Addr{in.ConsumeRandomLengthString(24), in.ConsumeIntegral<std::int64_t>()},
                                                in.ConsumeRandomLengthString(16)});
    }
    if (in.ConsumeBool()) meeting.Request = JsonObject{{in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(16)}};

    const auto base = parseUrl(server);

    Query q;
    q.emplace_back("team", listAgents.Team);
    addOptional(q, "limit", listAgents.Limit);
    addOptional(q, "starting_after", listAgents.StartingAfter);
    if (listAgents.Expand) {
        // An empty but present Expand list is expected as one "expand[]=" pair, which keeps it
        // apart from an absent list.
        if (listAgents.Expand->empty()) q.emplace_back("expand[]", "");
        for (const auto& v : *listAgents.Expand) q.emplace_back("expand[]", v);
    }
    checkRequest(NewListAgentsRequest(server, &listAgents), base, {"ListAgents", "GET", "v1/agents", q});
    // A null parameter pointer must give no query at all.
    checkRequest(NewListAgentsRequest(server, nullptr), base, {"ListAgents without parameters", "GET", "v1/agents", {}});

    q = {{"team", search.Team}, {"query", search.Query}};
    addOptional(q, "limit", search.Limit);
    checkRequest(NewSearchAgentsRequest(server, &search), base, {"SearchAgents", "GET", "v1/agents/search", q});

    q = {{"team", listDeployments.Team}};
    addOptional(q, "limit", listDeployments.Limit);
    addOptional(q, "starting_after", listDeployments.StartingAfter);
    checkRequest(NewListDeploymentsRequest(server, &listDeployments), base,
                 {"ListDeployments", "GET", "v1/deployments", q});

    q = {};
    addOptional(q, "limit", listTeams.Limit);
    addOptional(q, "starting_after", listTeams.StartingAfter);
    checkRequest(NewListTeamsRequest(server, &listTeams), base, {"ListTeams", "GET", "v1/teams", q});
    // The agent parameter is always expected, even when its text is empty.
    checkRequest(NewGetRelaysRequest(server, &relays), base, {"GetRelays", "GET", "v1/relays", Query{{"agent", relays.Agent}}});

    // POST builders put their data in the JSON body, so their URLs must carry no query.
    checkRequest(NewMoveDirRequest(server, moveDir), base, {"MoveDir", "POST", "v1/agents/move_dir", {}, true});
    checkRequest(NewCreateDeploymentRequest(server, deployment), base,
                 {"CreateDeployment", "POST", "v1/deployments", {}, true});
    checkRequest(NewCreateMeetingRequest(server, meeting), base, {"CreateMeeting", "POST", "v1/meetings", {}, true});

    // The id: escaped into one path segment that unescapes to the id, or
    // refused when it would be a dot segment.
    const std::string segment = escapePathSegment(id);
    FUZZ_CHECK(segment.find_first_of("/?#") == std::string::npos, quoted(segment));
    // Unescaping without the plus rule must give back the id; a "+" in the id may therefore stay
    // literal in the path.
    FUZZ_CHECK(unescape(segment, false) == id, quoted(id) + " escaped as " + quoted(segment));
    const struct {
        const char* operation;
        const char* method;
        // The lambdas capture server, id and moveAgent by reference and run only inside the loop
        // below, while those are still alive.
        std::function<Result<HttpRequest>()> build;
        std::string path;
        bool jsonBody;
    } withId[] = {
        {"GetAgent", "GET", [&] { return NewGetAgentRequest(server, id); }, "v1/agents/" + segment, false},
        {"DeleteAgent", "DELETE", [&] { return NewDeleteAgentRequest(server, id); }, "v1/agents/" + segment, false},
        {"MoveAgent", "POST", [&] { return NewMoveAgentRequest(server, id, moveAgent); },
         "v1/agents/" + segment + "/move", true},
        {"GetDeployment", "GET", [&] { return NewGetDeploymentRequest(server, id); }, "v1/deployments/" + segment, false},
        {"DeleteDeployment", "DELETE", [&] { return NewDeleteDeploymentRequest(server, id); },
         "v1/deployments/" + segment, false},
        {"GetTeam", "GET", [&] { return NewGetTeamRequest(server, id); }, "v1/teams/" + segment, false},
    };
    for (const auto& c : withId) {
        auto built = c.build();
        // "." and ".." must be refused with an "invalid id" error even when the base URL is also
        // bad, because this check comes before the base check.
        if (id == "." || id == "..") {
            FUZZ_CHECK(!built && built.error->message.starts_with("invalid id"), c.operation);
            continue;
        }
        checkRequest(built, base, {c.operation, c.method, c.path, {}, c.jsonBody});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the case; the remaining bytes are given both as a view and as a
    // provider, and each case uses one of the two.
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    FuzzedDataProvider in(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: checkBase64Decode(rest); break;
        case 1: checkBase64Encode(rest); break;
        case 2: checkParseUrl(rest); break;
        case 3: checkRequestBuilders(in); break;
        case 4: checkResolve(in); break;
    }
    return 0;
}
