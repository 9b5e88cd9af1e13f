// Settings fixed when the program is built. Nothing at run time changes them.
// Each executable compiles its own values (build_settings.cpp.in); what is
// derived from them is built once, in build_settings.cpp.
#pragma once

#include <string>

namespace orvelcli {

// Base URL of the service's REST API.
const char* apiBaseURL();
// Agent download endpoint; empty when the build has none.
const char* agentDownloadBaseURL();
// Build time in UTC, 14 digits: YYYYMMDDhhmmss.
const char* buildTimestamp();
// The 40-digit hexadecimal revision of the source the program was built from.
const char* gitRevision();

// The version text of the root command: build time, " (", revision, ")".
std::string versionText();

}  // namespace orvelcli
