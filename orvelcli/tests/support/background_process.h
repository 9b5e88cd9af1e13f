// A helper process that runs beside a test (a test peer) and is stopped
// with SIGTERM, then SIGKILL, when the owner goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orveltest {

class BackgroundProcess {
public:
    // Starts argv[0] (looked up in PATH) with standard output and error in
    // the given files; throws std::runtime_error when it cannot start.
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                      const std::string& stderrPath);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running();
    void stop();

private:
    pid_t m_pid = -1;
};

// The fake relay (testing/fake_relay) on a free loopback port.
class RelayProcess {
public:
    explicit RelayProcess(const std::string& directory);
    unsigned short port() const { return m_port; }

private:
    BackgroundProcess m_process;
    unsigned short m_port = 0;
};

}  // namespace orveltest
