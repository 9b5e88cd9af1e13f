/*
 * Builds the version text from the compiled-in build time and revision.
 */
#include "settings/build_settings.h"

namespace orvelcli {

std::string versionText() { return std::string(buildTimestamp()) + " (" + gitRevision() + ")"; }

}  // namespace orvelcli
