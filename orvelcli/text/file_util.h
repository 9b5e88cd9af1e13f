// Paths and files as the program writes them: cleaned paths, directories
// created with their missing parents, whole writes. Errors read
// "<operation> <path>: <system message>".
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "orvelapi/error.h"

namespace orvelcli {

// The shortest equivalent path by purely textual means: doubled "/" and "."
// elements removed, ".." resolved against the element before it, no final
// "/" except for the root; "." for an empty result.
std::string cleanPath(std::string_view path);

// The cleaned path without its last element ("/" for "/x", "." for "x").
std::string parentDirectory(std::string_view path);

// Creates `dir` and every missing parent with `mode` (reduced by the process's
// file-creation mask); existing directories are left as they are.
orvelapi::Status makeDirectories(const std::string& dir, mode_t mode);

// Writes all of `data` to the descriptor, resuming after interruptions.
orvelapi::Status writeAll(int fd, std::string_view data, const std::string& path);

// Opens (creating with `mode` when missing, truncating when present), writes
// and closes a file; an existing file keeps its permission bits.
orvelapi::Status writeFileTruncating(const std::string& path, std::string_view data, mode_t mode);

// "<operation> <path>: <message of errnum>".
orvelapi::Error fileError(const char* operation, const std::string& path, int errnum);

}  // namespace orvelcli
