#include "auth.h"

namespace orvelcli::cmd {

void addAuthCommand(Command& root) {
    auto auth = std::make_unique<Command>("auth", "Authenticate with the Orvel API");
    auth->run = [](Command&, const Args&) -> Status { return Error{"not implemented in this build"}; };
    root.addCommand(std::move(auth));
}

}  // namespace orvelcli::cmd
