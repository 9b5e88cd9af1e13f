// URLs of service requests: escaping of path segments and query components,
// parsing of the base URL, resolution of an operation's path against it
// (RFC 3986, section 5.2) and the query text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelapi/error.h"

namespace orvelapi {

// Keeps A-Z a-z 0-9 - . _ ~ $ & + : = @; every other byte (space included)
// becomes "%" and two upper-case hex digits.
std::string escapePathSegment(std::string_view text);

// Keeps A-Z a-z 0-9 - . _ ~; space becomes "+"; every other byte "%XX".
std::string escapeQueryComponent(std::string_view text);

// A URL split into its parts, each as written (escapes kept).
struct Url {
    std::string scheme;     // lower case; empty for a relative reference
    bool hasAuthority = false;
    std::string userinfo;   // without the "@"
    std::string host;       // with the brackets of an IPv6 literal
    std::string port;       // digits only; may be empty
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    std::string fragment;

    std::string toString() const;
    // The text form with the password of the user information left out:
    // what error texts may show.
    std::string redacted() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses a URL or relative reference. Refuses control characters and
// spaces in the authority, malformed "%" escapes, a bad port, an unclosed
// IPv6 literal, and a first path segment with ":" in a reference without scheme.
Result<Url> parseUrl(std::string_view text);

// Resolves a relative-path reference (no scheme, authority, query or
// fragment) against base: base path up to its last "/" plus the reference,
// dot segments removed, base query and fragment dropped. Where the text of
// that path would read as an authority or a scheme, it keeps a "/." or "./"
// in front.
Url resolveReference(const Url& base, std::string_view referencePath);

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path);

// Query text of name/value pairs: sorted by name in byte order (the pairs of
// one name keep their order), each as escaped name "=" escaped value, joined
// by "&". Empty for no pairs.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace orvelapi
