// Names the calling thread so that it can be told apart in a debugger or in
// `top -H`.
#pragma once

#include <string_view>

namespace hv {

// Linux keeps at most 15 characters of a thread name; longer names are cut
// to what the platform keeps. Never fails: a name the system refuses is
// simply not set.
void nameCurrentThread(std::string_view name);

}  // namespace hv
