// Texts that come from the service (names, statuses, raw answer bodies) are
// printed with their control characters made visible, so that whoever can
// choose such a text cannot drive the operator's terminal.
#pragma once

#include <string>
#include <string_view>

namespace orvelcli {

// Tab, line feed and carriage return become \t, \n and \r; other C0 control
// characters and DEL become \xNN; C1 control characters (U+0080 to U+009F)
// become \u00NN, and a lone byte 0x80 to 0x9F that is not part of a UTF-8
// sequence becomes \xNN. Every other byte is kept as it is.
std::string visible(std::string_view s);

}  // namespace orvelcli
