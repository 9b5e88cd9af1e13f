// The library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "dl_library.h"
#include "process.h"

namespace {

// Every name the library may export. Any other defined dynamic symbol fails the test.
const std::set<std::string> kInterface = {
    "hv_create",         "hv_destroy",      "hv_log",
    "hv_newVirtualTerminal", "hv_free",     "hv_addOutputs",
    "hv_inputs",         "hv_convertRelays", "hv_stream",
    "hv_virtualTerminalMessage", "hv_virtualTerminalResize", "hv_credentials",
};

// The exports built so far. The session exports join them when sessions are
// built; from then on this must be the whole interface.
const std::set<std::string> kBuilt = {"hv_create", "hv_destroy", "hv_log", "hv_credentials"};

TEST(Exports, OnlyInterfaceFunctionsAreExported) {
    // With -D and --defined-only, nm lists only the dynamic symbols the library defines itself,
    // not the ones it imports.
    hvtest::ProcessResult nm = hvtest::runProcess({"nm", "-D", "--defined-only", HV_LIBRARY_PATH});
    ASSERT_EQ(nm.exitCode, 0) << nm.describe();

    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line with fewer than three fields leaves name empty, and the assertion below stops the
        // test.
        fields >> address >> type >> name;
        ASSERT_FALSE(name.empty()) << "unexpected nm line: " << line;
        EXPECT_TRUE(kInterface.count(name)) << "exported beyond the interface: " << name;
        // nm type T marks a global symbol in the text section.
        EXPECT_EQ(type, "T") << name << " is not a function";
        exported.insert(name);
    }
    // Interface names not yet built may be absent, but every built one must be exported.
    for (const std::string& name : kBuilt) {
        EXPECT_TRUE(exported.count(name)) << "missing export: " << name;
    }
}

TEST(Exports, BuiltExportsResolveByName) {
    // An empty load error means the library loaded. Only then are the built exports checked to
    // resolve to non-null functions.
    ASSERT_EQ(hvtest::hvLoadError(), "");
    const hvtest::HvApi& api = hvtest::hvApi();
    EXPECT_NE(api.create, nullptr);
    EXPECT_NE(api.destroy, nullptr);
    EXPECT_NE(api.log, nullptr);
    EXPECT_NE(api.credentials, nullptr);
}

}  // namespace
