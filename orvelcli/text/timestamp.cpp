#include "text/timestamp.h"

#include <cstdio>
#include <ctime>

namespace orvelcli {

std::string formatTimestamp(std::int64_t unixSeconds) {
    // The zone rules are read again for every call so that TZ as the process
    // has it now is honoured.
    tzset();
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        // Only a value far outside any calendar gets here; show it unconverted.
        return std::to_string(unixSeconds);
    }
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    char buf[96];
    int n;
    if (year < 0) {
        n = std::snprintf(buf, sizeof buf, "-%04lld", -year);
    } else {
        n = std::snprintf(buf, sizeof buf, "%04lld", year);
    }
    std::string out(buf, static_cast<std::size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
    out.append(buf, static_cast<std::size_t>(n));
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
        return out;
    }
    // Seconds of an offset are dropped, as RFC 3339 has no place for them.
    long minutes = offset / 60;
    char sign = '+';
    if (minutes < 0) {
        sign = '-';
        minutes = -minutes;
    }
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace orvelcli
