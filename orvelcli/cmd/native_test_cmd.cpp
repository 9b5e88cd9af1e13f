#include "native_test_cmd.h"

namespace orvelcli::cmd {

void addNativeTestCommand(Command& root) {
    auto test = std::make_unique<Command>("native-test", "Test native library loading and basic functionality");
    test->run = runNativeTest;
    root.addCommand(std::move(test));
}

Status runNativeTest(Command&, const Args&) { return Error{"native-test is not implemented in this build"}; }

}  // namespace orvelcli::cmd
