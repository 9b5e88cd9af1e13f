// The configuration file: the secret key that authenticates every service
// request, stored once by `auth` in ~/.orvel-cli/config.json.
#pragma once

#include <string>

#include "cli/command.h"

namespace orvelcli::cmd {

struct Config {
    std::string SecretKey;  // "secret_key"
};

// ~/.orvel-cli; fails when HOME is unset or empty.
orvelapi::Result<std::string> configDir();
// configDir() joined with "config.json".
orvelapi::Result<std::string> configPath();

// Loads the configuration file into the process-wide configuration.
Status loadConfig();
// The pre-run hook of every command that calls the service.
Status loadConfigHook(Command& cmd, const Args& args);
// Writes the configuration file: the directory is created with mode 0700,
// the file replaced atomically with mode 0600.
Status saveConfig(const Config& cfg);

// The process-wide configuration: empty until loadConfig succeeds.
const Config& currentConfig();

}  // namespace orvelcli::cmd
