// The test build of orvel against the fake service: the service on a port
// of its own, the forwarder on the test build's compiled-in port, a home
// directory with a configuration holding the service's key.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sys/stat.h>

#include "fake_service.h"
#include "run_process.h"
#include "support/forwarder.h"
#include "temp_dir.h"

namespace orveltest {

inline const std::string kTestOrvel = std::string(HV_BIN_DIR) + "/orvel_test_build";
inline const std::string kServiceKey = "sk_test_4eC39HqLyjWDarjtT1zdp7dc";

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hvtest::FakeService::Options options;
        options.apiKey = kServiceKey;
        options.stateJson = state();
        options.hookPath = hookPath();
        m_service = std::make_unique<hvtest::FakeService>(options);
        m_forwarder = std::make_unique<Forwarder>(ORVEL_TEST_SERVICE_PORT, m_service->port());
        writeConfig("{\n  \"secret_key\": \"" + kServiceKey + "\"\n}");
    }

    // The service's data; tests may override.
    virtual std::string state() { return "{}"; }
    // The service's meeting hook (a Python file); none by default.
    virtual std::string hookPath() { return {}; }

    void writeConfig(const std::string& content) {
        mkdir(configDir().c_str(), 0700);
        std::ofstream(configPath()) << content;
    }
    std::string configDir() const { return m_home.path() + "/.orvel-cli"; }
    std::string configPath() const { return configDir() + "/config.json"; }

    hvtest::ProcessResult orvel(const std::vector<std::string>& args, const std::string& input = "",
                        const std::string& tz = "UTC") {
        hvtest::RunOptions options;
        options.env["HOME"] = m_home.path();
        options.env["TZ"] = tz;
        options.input = input;
        options.workingDirectory = m_home.path();
        std::vector<std::string> argv = {kTestOrvel};
        argv.insert(argv.end(), args.begin(), args.end());
        return hvtest::runProcess(argv, options);
    }

    hvtest::FakeService& service() { return *m_service; }
    void stopForwarding() { m_forwarder.reset(); }

    hvtest::TempDir m_home;
    std::unique_ptr<hvtest::FakeService> m_service;
    std::unique_ptr<Forwarder> m_forwarder;
};

}  // namespace orveltest
