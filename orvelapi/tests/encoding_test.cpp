#include <gtest/gtest.h>

#include <string>

#include "orvelapi/base64.h"
#include "orvelapi/url.h"

namespace orvelapi {
namespace {

TEST(Base64, EncodesPaddedStandardAlphabet) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x7f\x00\x00\x01", 16), "AAAAAAAAAAAAAP//fwAAAQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        auto decoded = base64Decode(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded.value, c.bytes);
    }
}

TEST(Base64, DecodeIsStrict) {
    for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zh==",
                                 "Zm9=", "Zg=a", "=Zg=", "Zm8=Zm8="}) {
        auto decoded = base64Decode(bad);
        EXPECT_FALSE(decoded) << bad;
        if (!decoded) {
            EXPECT_NE(decoded.error->message.find("illegal base64 data"), std::string::npos);
        }
    }
}

TEST(UrlEscaping, PathSegmentsAndQueryComponents) {
    const struct {
        std::string in;
        const char* path;
        const char* query;
    } cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
        {"x+y:z=w$", "x+y:z=w$", "x%2By%3Az%3Dw%24"},
        {"a&b@c", "a&b@c", "a%26b%40c"},
        {"a b", "a%20b", "a+b"},
        {"a/b", "a%2Fb", "a%2Fb"},
        {"?#%;,", "%3F%23%25%3B%2C", "%3F%23%25%3B%2C"},
        {"expand[]", "expand%5B%5D", "expand%5B%5D"},
        {"é", "%C3%A9", "%C3%A9"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapePathSegment(c.in), c.path) << c.in;
        EXPECT_EQ(escapeQueryComponent(c.in), c.query) << c.in;
    }
}

TEST(UrlParsing, SplitsAndRefusesMalformedUrls) {
    auto url = parseUrl("HTTPS://user:pw@Host.example:8443/a/b%2Fc/?q=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url.value->scheme, "https");
    EXPECT_EQ(url.value->userinfo, "user:pw");
    EXPECT_EQ(url.value->host, "Host.example");
    EXPECT_EQ(url.value->port, "8443");
    EXPECT_EQ(url.value->path, "/a/b%2Fc/");
    EXPECT_EQ(url.value->query, "q=1");
    EXPECT_EQ(url.value->fragment, "frag");
    EXPECT_EQ(url.value->toString(), "https://user:pw@Host.example:8443/a/b%2Fc/?q=1#frag");
    EXPECT_EQ(url.value->redacted(), "https://user:xxxxx@Host.example:8443/a/b%2Fc/?q=1#frag");

    auto v6 = parseUrl("http://[::1]:8080/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6.value->host, "[::1]");
    EXPECT_EQ(v6.value->port, "8080");
    EXPECT_TRUE(parseUrl("/"));
    EXPECT_TRUE(parseUrl("relative/"));

    for (std::string_view bad : {"http://host:80x/", "http://[::1/", "http://[::1]x/", "http://h/%zz/", "http://h/a%2",
                                 "http://h/\n", "http://h/?%g0", ":foo", "1a:b", "http://a b/"}) {
        auto parsed = parseUrl(bad);
        EXPECT_FALSE(parsed) << bad;
        if (!parsed) {
            EXPECT_TRUE(parsed.error->message.starts_with("parse \"")) << parsed.error->message;
        }
    }
    // A colon in the first segment of a reference would read as a scheme.
    EXPECT_TRUE(parseUrl("./a:b"));
    auto schemed = parseUrl("a:b/c");
    ASSERT_TRUE(schemed);
    EXPECT_EQ(schemed.value->scheme, "a");
}

// Printing a parsed URL and parsing the text again gives the same parts;
// a URL that could not be printed so is refused in the first place.
TEST(UrlParsing, PrintedUrlsParseBackToTheSameParts) {
    for (std::string_view text :
         {"https://user:pw@Host.example:8443/a/b%2Fc/?q=1#frag", "http://[::1]:8080/", "http://[::1]/", "http://h:/",
          "http://h:/p", "http://:80/", "http:///x", "http://@h/", "http://a@b@c/", "http://h", "http:", "mailto:x@y",
          "a:b:c", "http://h/p?q?r#f#g", "http://h/#", "http://h/?", "?q", "#f", "", "/", "//h/p", "//", "./a:b",
          "a/b:c", "http://h/%41%2f", "HTTP://H/", "http://[fe80::1%25eth0]:1/", "http://h:0080/"}) {
        auto first = parseUrl(text);
        ASSERT_TRUE(first) << text << ": " << first.error->message;
        const std::string printed = first.value->toString();
        auto second = parseUrl(printed);
        ASSERT_TRUE(second) << text << " printed as " << printed << ": " << second.error->message;
        EXPECT_EQ(*second.value, *first.value) << text << " printed as " << printed;
        EXPECT_EQ(second.value->toString(), printed) << text;
    }
    // A colon outside an IPv6 literal starts the port: a host cannot hold one.
    for (std::string_view bad : {"http://a:b:/", "http://a:b/", "http://a:1:/", "http://a::/", "http://u@a:b:c/",
                                 "http://[::1]:80:/", "http://[::1]::/"}) {
        auto parsed = parseUrl(bad);
        EXPECT_FALSE(parsed) << bad << " read as host " << (parsed ? parsed.value->host : "");
        if (!parsed) {
            EXPECT_NE(parsed.error->message.find("invalid port"), std::string::npos) << parsed.error->message;
        }
    }
}

TEST(UrlResolution, RemovesDotSegmentsAsRfc3986) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
        {"/a/b/../../../x", "/x"},
        {"/a/.", "/a/"},
        {"/a/..", "/"},
        {"/a/.hidden/..x", "/a/.hidden/..x"},
        {"/a/%2E%2E/b", "/a/%2E%2E/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(removeDotSegments(c.in), c.out) << c.in;
}

TEST(UrlResolution, AppendsTheOperationPathToTheBaseDirectory) {
    const struct {
        const char* base;
        const char* ref;
        const char* out;
    } cases[] = {
        {"https://h.test/", "v1/agents", "https://h.test/v1/agents"},
        {"https://h.test", "v1/agents", "https://h.test/v1/agents"},
        {"https://h.test/prefix/", "v1/teams", "https://h.test/prefix/v1/teams"},
        {"https://h.test/prefix", "v1/teams", "https://h.test/v1/teams"},
        {"https://h.test/p/?q=1#f", "v1/teams", "https://h.test/p/v1/teams"},
        {"https://h.test/a/../b/", "v1/teams", "https://h.test/b/v1/teams"},
        {"https://h.test/", "v1/agents/a%2Fb", "https://h.test/v1/agents/a%2Fb"},
        {"relative/", "v1/x", "relative/v1/x"},
        // Paths whose text would read as an authority or a scheme keep a dot segment.
        {"http:/..//", "v1/agents", "http:/.//v1/agents"},
        {"/..//", "v1/x", "/.//v1/x"},
        {"x", "./a:b", "./a:b"},
    };
    for (const auto& c : cases) {
        auto base = parseUrl(c.base);
        ASSERT_TRUE(base) << c.base;
        const Url resolved = resolveReference(*base.value, c.ref);
        EXPECT_EQ(resolved.toString(), c.out) << c.base;
        auto again = parseUrl(resolved.toString());
        ASSERT_TRUE(again) << c.out;
        EXPECT_EQ(*again.value, resolved) << c.out;
    }
}

TEST(UrlQuery, SortsByNameKeepingTheOrderOfRepeatedNames) {
    EXPECT_EQ(encodeQuery({}), "");
    EXPECT_EQ(encodeQuery({{"team", "x y"}, {"limit", "5"}, {"starting_after", "a/b"}}),
              "limit=5&starting_after=a%2Fb&team=x+y");
    EXPECT_EQ(encodeQuery({{"team", "t"}, {"expand[]", "q"}, {"expand[]", "p"}}), "expand%5B%5D=q&expand%5B%5D=p&team=t");
    EXPECT_EQ(encodeQuery({{"b", ""}, {"B", "1"}, {"a", "&="}}), "B=1&a=%26%3D&b=");
}

}  // namespace
}  // namespace orvelapi
