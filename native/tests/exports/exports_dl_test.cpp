// The library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "dl_library.h"
#include "run_process.h"

namespace {

const std::set<std::string> kInterface = {
    "hv_create",         "hv_destroy",      "hv_log",
    "hv_newVirtualTerminal", "hv_free",     "hv_addOutputs",
    "hv_inputs",         "hv_convertRelays", "hv_stream",
    "hv_virtualTerminalMessage", "hv_virtualTerminalResize", "hv_credentials",
};

TEST(Exports, OnlyInterfaceFunctionsAreExported) {
    hvtest::ProcessResult nm = hvtest::runProcess({"nm", "-D", "--defined-only", HV_LIBRARY_PATH},
                                                  {.timeout = std::chrono::seconds(120)});
    ASSERT_EQ(nm.exitStatus, 0) << nm.describe();

    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        ASSERT_FALSE(name.empty()) << "unexpected nm line: " << line;
        EXPECT_TRUE(kInterface.count(name)) << "exported beyond the interface: " << name;
        EXPECT_EQ(type, "T") << name << " is not a function";
        exported.insert(name);
    }
    for (const std::string& name : kInterface) {
        EXPECT_TRUE(exported.count(name)) << "missing export: " << name;
    }
}

TEST(Exports, EveryExportResolvesByName) {
    ASSERT_EQ(hvtest::hvLoadError(), "");
    const hvtest::HvApi& api = hvtest::hvApi();
    const void* resolved[] = {
        reinterpret_cast<const void*>(api.create),
        reinterpret_cast<const void*>(api.destroy),
        reinterpret_cast<const void*>(api.log),
        reinterpret_cast<const void*>(api.newVirtualTerminal),
        reinterpret_cast<const void*>(api.free),
        reinterpret_cast<const void*>(api.addOutputs),
        reinterpret_cast<const void*>(api.inputs),
        reinterpret_cast<const void*>(api.convertRelays),
        reinterpret_cast<const void*>(api.stream),
        reinterpret_cast<const void*>(api.virtualTerminalMessage),
        reinterpret_cast<const void*>(api.virtualTerminalResize),
        reinterpret_cast<const void*>(api.credentials),
    };
    ASSERT_EQ(std::size(resolved), kInterface.size());
    for (const void* function : resolved) EXPECT_NE(function, nullptr);
}

}  // namespace
