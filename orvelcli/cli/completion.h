// Shell completion: the `completion` command with one child per shell, each
// printing a script, and the hidden request commands those scripts call.
//
// The request protocol: `<program> __complete <words...> <word being typed>`
// prints one candidate per line, a tab and its description after it (left out
// by `__completeNoDesc`), and a last line ":<directive>", where the directive
// is a sum of 1 (error: offer nothing), 2 (no blank after the word) and
// 4 (no file names).
#pragma once

#include <string>

#include "cli/command.h"

namespace orvelcli {

void addCompletionCommands(Command& root);

std::string bashCompletionScript(const std::string& program, bool descriptions);
std::string zshCompletionScript(const std::string& program, bool descriptions);
std::string fishCompletionScript(const std::string& program, bool descriptions);
std::string powershellCompletionScript(const std::string& program, bool descriptions);

}  // namespace orvelcli
