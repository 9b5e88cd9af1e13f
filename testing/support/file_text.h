// Test support: a whole file read or written in one call.
#pragma once

#include <string>

namespace hvtest {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Creates or replaces the file; throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& content);

}  // namespace hvtest
