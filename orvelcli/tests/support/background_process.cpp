#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace orveltest {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                     const std::string& stderrPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void BackgroundProcess::stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

RelayProcess::RelayProcess(const std::string& directory)
    : m_process({"python3", std::string(HV_SOURCE_ROOT) + "/testing/fake_relay/fake_relay.py", "--host", "127.0.0.1",
                 "--port-file", directory + "/relay.json"},
                directory + "/relay.out", directory + "/relay.err") {
    // The port file appears, whole, once the relay listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // {"udp": <port>, "tcp": <port>}
        const std::string ports = readFile(directory + "/relay.json");
        const auto at = ports.find("\"udp\":");
        if (at != std::string::npos) {
            m_port = static_cast<unsigned short>(std::stoi(ports.substr(at + 6)));
            return;
        }
        if (!m_process.running() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the fake relay did not start: " + readFile(directory + "/relay.err"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace orveltest
