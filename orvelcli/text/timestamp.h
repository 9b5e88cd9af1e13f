// Time stamps of the service (Unix seconds) as the operator reads them: the
// local time zone of the process, in RFC 3339 form without fractions
// (2024-03-05T14:07:09+01:00, or a final Z when the offset is zero).
#pragma once

#include <cstdint>
#include <string>

namespace orvelcli {

std::string formatTimestamp(std::int64_t unixSeconds);

}  // namespace orvelcli
