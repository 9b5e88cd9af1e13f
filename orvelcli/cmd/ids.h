// Service ids: a prefix, "_" and 22 base-62 characters encoding a 128-bit
// number. Ids go to the service as opaque texts; only deployment ids are
// decoded, to build the installer download links.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvelapi/error.h"

namespace orvelcli::cmd {

using IdBytes = std::array<std::uint8_t, 16>;

// The 128-bit number of the id as 16 big-endian bytes.
orvelapi::Result<IdBytes> decodeIDBytes(std::string_view prefix, std::string_view id);

// Bitcoin-alphabet base 58, each leading zero byte as one "1".
std::string base58Encode(const IdBytes& bytes);

// The download link of a deployment: base, "/", base 58 of the id's bytes.
orvelapi::Result<std::string> deploymentDownloadURL(std::string_view base, std::string_view id);

}  // namespace orvelcli::cmd
