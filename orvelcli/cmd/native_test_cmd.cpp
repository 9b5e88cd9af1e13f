#include "cmd/native_test_cmd.h"

#include <ostream>

#include "binding/binding.h"

namespace orvelcli::cmd {

void addNativeTestCommand(Command& root) {
    auto test = std::make_unique<Command>("native-test", "Test native library loading and basic functionality");
    test->run = runNativeTest;
    root.addCommand(std::move(test));
}

Status runNativeTest(Command& cmd, const Args&) {
    native::Binding& lib = native::binding();
    if (lib.loadErr()) return orvelapi::wrapError("native library failed to load", *lib.loadErr());
    cmd.out() << "Native library loaded successfully\n";
    auto credentials = lib.Credentials();
    if (!credentials) return orvelapi::wrapError("hv_credentials failed", *credentials.error);
    // Only the sizes: the key itself is never shown.
    cmd.out() << "Private key length: " << credentials.value->KeyPem.size() << "\n"
              << "Certificate length: " << credentials.value->CertPem.size() << "\n";
    return std::nullopt;
}

}  // namespace orvelcli::cmd
