/*
 * Renders one session's statistics as a tab-indented JSON object. The type and origin are named
 * through their own lookups. A family of 1 prints "v6" and a network of 1 prints "public"; every
 * other value prints "v4" and "private".
 */
#include "session/session_stats_text.h"

#include <cstdio>

#include "multipath/mimo_types.h"

namespace hv {

std::string sessionStatsText(NetSessionType type, const SessionStats& stats) {
    char text[512];
    const int length = std::snprintf(
        text, sizeof text,
        "{\n\t\"type\": \"%s\",\n\t\"origin\": \"%s\",\n\t\"mtu\": %i,\n\t\"rtt\": %i,\n\t"
        "\"family\": \"%s\",\n\t\"network\": \"%s\",\n\t\"sentBytes\": %llu,\n\t"
        "\"receivedBytes\": %llu,\n\t\"sessionLengthMs\": %llu\n}",
        netSessionTypeName(type), originName(static_cast<MiMoOrigin>(stats.origin)),
        static_cast<int>(stats.mtu), static_cast<int>(stats.rtt),
        stats.family == 1 ? "v6" : "v4", stats.network == 1 ? "public" : "private",
        static_cast<unsigned long long>(stats.sentBytes),
        static_cast<unsigned long long>(stats.receivedBytes),
        static_cast<unsigned long long>(stats.sessionLengthMs));
    // A negative snprintf result, which signals an encoding failure, gives an empty string rather
    // than a negative length.
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace hv
