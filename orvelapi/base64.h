// Standard base64 with "=" padding: how the service and the meeting records
// carry addresses, relay keys and byte lists.
#pragma once

#include <string>
#include <string_view>

#include "orvelapi/error.h"

namespace orvelapi {

std::string base64Encode(std::string_view bytes);

// Strict: only the standard alphabet, whole four-character groups, padding
// only at the end and only where the length needs it, and unused low bits of
// the last character zero. No white space is skipped.
Result<std::string> base64Decode(std::string_view text);

}  // namespace orvelapi
