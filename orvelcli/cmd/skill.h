// The skill document that teaches an AI coding tool to drive orvel, the
// `skill` command that prints it and `skill install` that writes it into a
// tool's skill folder under the home directory.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace orvelcli::cmd {

std::string_view skillDocument();

// Target name to the installed file's path relative to the home directory.
const std::map<std::string, std::string>& skillTargets();

// Writes the document for `target`; prints the installed path to `out`.
Status installSkill(const std::string& target, std::ostream& out);

void addSkillCommand(Command& root);

}  // namespace orvelcli::cmd
