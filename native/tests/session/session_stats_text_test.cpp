// The statistics text hv_free hands back: exact bytes, every name, and the
// longest text that can be printed.
#include "session/session_stats_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using hv::NetSessionType;
using hv::SessionStats;
using hv::sessionStatsText;

// Every field is set away from its default, so this expected text fixes the key order, the tab
// indent, which values are quoted names and which are bare numbers, and that the last line has no
// trailing comma. Origin 3 prints "p2p_via_internal_port", family 1 "v6" and network 1 "public".
TEST(SessionStatsText, ExactBytes) {
    SessionStats stats;
    stats.origin = 3;
    stats.mtu = 1472;
    stats.rtt = 13;
    stats.family = 1;
    stats.network = 1;
    stats.sentBytes = 1234567;
    stats.receivedBytes = 89;
    stats.sessionLengthMs = 60001;
    EXPECT_EQ(sessionStatsText(NetSessionType::VirtualTerminal, stats),
              "{\n"
              "\t\"type\": \"virtualterminal\",\n"
              "\t\"origin\": \"p2p_via_internal_port\",\n"
              "\t\"mtu\": 1472,\n"
              "\t\"rtt\": 13,\n"
              "\t\"family\": \"v6\",\n"
              "\t\"network\": \"public\",\n"
              "\t\"sentBytes\": 1234567,\n"
              "\t\"receivedBytes\": 89,\n"
              "\t\"sessionLengthMs\": 60001\n"
              "}");
}

// The field that each case changes shows in its line.
TEST(SessionStatsText, Names) {
    // Each case sets the type and the three fields that print as names. Fields left at 0 print the
    // name 0 maps to, so only the line named in the case is checked.
    struct Case {
        int32_t type;
        uint8_t origin;
        int32_t family;
        int32_t network;
        const char* line;
    };
    // The cases show the fallbacks: a type of 7 or -1 prints "unknown", an origin of 6 or 255
    // "unestablished", a family other than 1 "v4", and a network other than 1 "private".
    const Case cases[] = {
        {0, 0, 0, 0, "\"type\": \"remotedesktop\""},
        {1, 0, 0, 0, "\"type\": \"virtualterminal\""},
        {7, 0, 0, 0, "\"type\": \"unknown\""},
        {-1, 0, 0, 0, "\"type\": \"unknown\""},
        {1, 0, 0, 0, "\"origin\": \"udp_proxy\""},
        {1, 1, 0, 0, "\"origin\": \"tls_tunnel\""},
        {1, 2, 0, 0, "\"origin\": \"unestablished\""},
        {1, 3, 0, 0, "\"origin\": \"p2p_via_internal_port\""},
        {1, 4, 0, 0, "\"origin\": \"p2p_via_external_port\""},
        {1, 5, 0, 0, "\"origin\": \"p2p_discovered\""},
        {1, 6, 0, 0, "\"origin\": \"unestablished\""},
        {1, 255, 0, 0, "\"origin\": \"unestablished\""},
        {1, 0, 1, 0, "\"family\": \"v6\""},
        {1, 0, 0, 0, "\"family\": \"v4\""},
        {1, 0, 2, 0, "\"family\": \"v4\""},
        {1, 0, 0, 1, "\"network\": \"public\""},
        {1, 0, 0, 0, "\"network\": \"private\""},
        {1, 0, 0, -1, "\"network\": \"private\""},
    };
    for (const Case& c : cases) {
        SessionStats stats;
        stats.origin = c.origin;
        stats.family = c.family;
        stats.network = c.network;
        const std::string text = sessionStatsText(static_cast<NetSessionType>(c.type), stats);
        // The search puts a newline and tab before the line and a comma after it, so the key must
        // start a line and must not be the last field. That holds for type through network, since
        // more fields follow each of them.
        EXPECT_NE(text.find(std::string("\n\t") + c.line + ","), std::string::npos)
            << c.line << "\n" << text;
    }
}

// Each field gets its widest printable value, so the length measured here is the bound the buffer
// rules rely on.
TEST(SessionStatsText, LongestTextFitsTheMinimumCapacity) {
    SessionStats stats;
    stats.origin = 4;  // the longest origin name
    // 65535 is five digits. The uint64_t maximum, 18446744073709551615, is twenty digits and fills
    // the three counters.
    stats.mtu = std::numeric_limits<uint16_t>::max();
    stats.rtt = std::numeric_limits<uint16_t>::max();
    stats.family = 1;
    // Network 0 prints "private", which is longer than "public". Family 1 prints "v6", the same
    // length as "v4".
    stats.network = 0;
    stats.sentBytes = std::numeric_limits<uint64_t>::max();
    stats.receivedBytes = std::numeric_limits<uint64_t>::max();
    stats.sessionLengthMs = std::numeric_limits<uint64_t>::max();
    const std::string text = sessionStatsText(NetSessionType::VirtualTerminal, stats);
    // The longest text equals hv::kMaxSessionStatsText exactly, and the next line pins that at 254
    // bytes.
    EXPECT_EQ(text.size(), hv::kMaxSessionStatsText);
    EXPECT_EQ(text.size(), 254u);
    EXPECT_NE(text.find("\"mtu\": 65535,\n\t\"rtt\": 65535,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"sessionLengthMs\": 18446744073709551615\n}"), std::string::npos) << text;
}

}  // namespace
