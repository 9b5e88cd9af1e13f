// The virtual terminal's standard-input reader.
#pragma once

#include <cstdint>

namespace orvelcli::cmd {

// Copies standard input to the session, each read as it comes, until a read
// fails, the input ends or the session refuses the bytes. Runs as a task of
// its own; nothing cancels a pending read.
void readStdin(std::int32_t idx);

}  // namespace orvelcli::cmd
