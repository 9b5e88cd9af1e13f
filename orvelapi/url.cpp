/*
 * Splits URL text into scheme, authority, path, query and fragment, with each part validated, and
 * toString joins these parts back into text. redacted hides a password in the userinfo, and
 * resolveReference merges a relative path onto a base path and then removes dot segments. The
 * escaping helpers and encodeQuery build path segments and sorted query strings. Every parse error
 * quotes the whole input in the form parse "<text>": <reason>.
 */
#include "orvelapi/url.h"

#include <algorithm>
#include <cctype>

namespace orvelapi {

namespace {

// Indexed by a value from 0 to 15 to give one upper-case hex digit.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// For 0xC3 the high nibble 0xC gives "C" and the low nibble 3 gives "3", so "%C3" is appended.
void appendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += kUpperHex[c >> 4];
    out += kUpperHex[c & 0xF];
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Wraps a reason as parse "<text>": <reason>, the form every parseUrl failure uses.
Error parseError(std::string_view text, std::string_view reason) {
    std::string message = "parse \"";
    message += text;
    message += "\": ";
    message += reason;
    return makeError(std::move(message));
}

// Checks that every "%" starts an escape of two hex digits.
bool validEscapes(std::string_view part, std::string& bad) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') continue;
        // Two characters must follow the "%". For "%4" at the end, i + 2 equals the size and the
        // check fails, and bad gets the up to three characters from the "%" on, here "%4".
        if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
            bad = std::string(part.substr(i, std::min<std::size_t>(3, part.size() - i)));
            return false;
        }
    }
    return true;
}

}  // namespace

// Keeps the unreserved characters plus "$&+:=@" and escapes every other byte, including "/", "?",
// "#", ";", "," and "%", so the result stays one segment: "a/b" gives "a%2Fb". "." is unreserved,
// so "." and ".." come out unchanged.
std::string escapePathSegment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
            out += static_cast<char>(c);
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

// Only unreserved characters are kept and a space becomes "+", so a literal "+" must be escaped as
// "%2B" for a "+" to read back unambiguously as a space.
std::string escapeQueryComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string Url::toString() const {
    std::string out;
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    if (hasAuthority) {
        out += "//";
        if (!userinfo.empty()) {
            out += userinfo;
            out += '@';
        }
        out += host;
        if (!port.empty()) {
            out += ':';
            out += port;
        }
    }
    out += path;
    if (hasQuery) {
        out += '?';
        out += query;
    }
    if (hasFragment) {
        out += '#';
        out += fragment;
    }
    return out;
}

// Replaces only what follows the first colon of the userinfo, so "u:pw" is written as "u:xxxxx".
// Userinfo without a colon, or none at all, gives the plain text.
std::string Url::redacted() const {
    const auto colon = userinfo.find(':');
    if (colon == std::string::npos) return toString();
    Url copy = *this;
    copy.userinfo = userinfo.substr(0, colon) + ":xxxxx";
    return copy.toString();
}

// Control bytes are refused over the whole text first. Then the fragment is cut at the first "#"
// and the query at the first "?" before it, so a "?" after "#" belongs to the fragment.
Result<Url> parseUrl(std::string_view text) {
    using R = Result<Url>;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return R::fail(parseError(text, "invalid control character in URL"));
    }
    Url url;
    std::string_view rest = text;

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.hasFragment = true;
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.hasQuery = true;
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest.front()))) {
        std::size_t i = 1;
        while (i < rest.size()) {
            const auto c = static_cast<unsigned char>(rest[i]);
            if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) break;
            ++i;
        }
        if (i < rest.size() && rest[i] == ':') {
            url.scheme.reserve(i);
            for (char c : rest.substr(0, i)) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            rest = rest.substr(i + 1);
        }
    } else if (!rest.empty() && rest.front() == ':') {
        return R::fail(parseError(text, "missing protocol scheme"));
    }

    // The authority runs up to the next "/", and without one it takes all the rest, leaving the
    // path empty.
    if (rest.starts_with("//")) {
        url.hasAuthority = true;
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // The last "@" splits off the userinfo, so the userinfo itself may contain "@".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userinfo = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        if (authority.find(' ') != std::string_view::npos) {
            return R::fail(parseError(text, "invalid character \" \" in host name"));
        }
        std::string_view hostPort = authority;
        std::string_view port;
        // A bracketed IPv6 literal keeps its colons. Anything after "]" must start with ":" and is
        // taken as the port.
        if (hostPort.starts_with('[')) {
            const auto close = hostPort.find(']');
            if (close == std::string_view::npos) return R::fail(parseError(text, "missing ']' in host"));
            std::string_view after = hostPort.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') {
                    return R::fail(parseError(text, "invalid port \"" + std::string(after) + "\" after host"));
                }
                port = after.substr(1);
            }
            hostPort = hostPort.substr(0, close + 1);
        } else if (const auto colon = hostPort.find(':'); colon != std::string_view::npos) {
            // Only a bracketed IPv6 literal may hold a colon: whatever
            // follows the first one is the port, so "a:b:" is refused
            // rather than kept as a host that would not read back.
            port = hostPort.substr(colon + 1);
            hostPort = hostPort.substr(0, colon);
        }
        // The port must be digits only, though it may be empty. "h.test:x" gives port "x" and the
        // message invalid port ":x" after host.
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return R::fail(parseError(text, "invalid port \":" + std::string(port) + "\" after host"));
        }
        std::string bad;
        // Escapes are checked in the userinfo and host here, and in the path, query and fragment
        // below.
        if (!validEscapes(url.userinfo, bad) || !validEscapes(hostPort, bad)) {
            return R::fail(parseError(text, "invalid URL escape \"" + bad + "\""));
        }
        url.host = std::string(hostPort);
        url.port = std::string(port);
    } else if (url.scheme.empty()) {
        const auto colon = rest.find(':');
        // With no scheme and no authority, a colon before the first "/" would read as a scheme and
        // is refused. When there is no "/", find gives npos, so any colon counts.
        if (colon != std::string_view::npos && colon < rest.find('/')) {
            return R::fail(parseError(text, "first path segment in URL cannot contain colon"));
        }
    }

    url.path = std::string(rest);
    std::string bad;
    if (!validEscapes(url.path, bad) || !validEscapes(url.query, bad) || !validEscapes(url.fragment, bad)) {
        return R::fail(parseError(text, "invalid URL escape \"" + bad + "\""));
    }
    return R::ok(std::move(url));
}

// Walks the path one step at a time: "/a/b/../c" appends "/a" and "/b", then "/../c" becomes "/c"
// and cuts output back to "/a", and appending "/c" gives "/a/c".
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            if (input == "/..") {
                input = "/";
            } else {
                input.remove_prefix(3);
            }
            const auto last = output.rfind('/');
            // With no "/" left in output everything is erased, so a ".." above the root is
            // dropped.
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Takes one segment with its leading "/" up to, but not including, the next "/".
            const auto next = input.find('/', input.front() == '/' ? 1 : 0);
            const auto segment = input.substr(0, next);
            output.append(segment);
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

// The base's query and fragment are dropped. The reference is then appended to the base path up to
// and including its last "/": base "/base/" with "v1/teams" gives "/base/v1/teams", while base
// "/base" with "v1" gives "/v1".
Url resolveReference(const Url& base, std::string_view referencePath) {
    Url result = base;
    result.hasQuery = false;
    result.query.clear();
    result.hasFragment = false;
    result.fragment.clear();
    std::string merged;
    // An authority with an empty path counts as the root "/".
    if (base.hasAuthority && base.path.empty()) {
        merged = "/";
    } else {
        const auto lastSlash = base.path.rfind('/');
        if (lastSlash != std::string::npos) merged = base.path.substr(0, lastSlash + 1);
    }
    merged += referencePath;
    result.path = removeDotSegments(merged);
    // The text form must read back as these parts (RFC 3986, sections 3.3
    // and 4.2): without an authority a path that starts with "//" would read
    // as one ("http:/..//h" would name host h), and without a scheme a colon
    // in the first segment would read as one. A "." segment in front keeps
    // the meaning and the text unambiguous.
    if (!result.hasAuthority && result.path.starts_with("//")) {
        result.path.insert(0, "/.");
    } else if (!result.hasAuthority && result.scheme.empty() &&
               result.path.find(':') < result.path.find('/')) {
        result.path.insert(0, "./");
    }
    return result;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
    // The pairs are sorted by name only, comparing bytes, and the sort is stable so repeated names
    // keep their given order. Taking the vector by value leaves the caller's order untouched, and
    // no pairs give an empty string.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += escapeQueryComponent(name);
        out += '=';
        out += escapeQueryComponent(value);
    }
    return out;
}

}  // namespace orvelapi
