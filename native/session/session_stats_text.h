// The statistics text that hv_free hands back: one JSON object on eleven
// lines, tab-indented.
#pragma once

#include <string>

#include "session/session_table.h"

namespace hv {

// At most kMaxSessionStatsText characters.
std::string sessionStatsText(NetSessionType type, const SessionStats& stats);

inline constexpr size_t kMaxSessionStatsText = 254;

}  // namespace hv
