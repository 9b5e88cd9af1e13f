// The deployments command group: list, get, create, delete, and the
// installer download links of a deployment.
#pragma once

#include <ostream>
#include <string_view>

#include "cli/command.h"

namespace orvelcli::cmd {

void addDeploymentsCommand(Command& root);

// The Windows and macOS download lines of a deployment; nothing when the
// build has no download endpoint or the id does not decode.
void printDownloadURLs(std::ostream& out, std::string_view id);

}  // namespace orvelcli::cmd
