// A TCP forwarder on a fixed loopback port: every connection it accepts is
// joined to a new connection to the target port, bytes copied both ways
// until both sides are done. The test build of orvel has the fixed port
// compiled in; the fake service listens wherever it likes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace orveltest {

class Forwarder {
public:
    // Throws std::runtime_error when the listening port cannot be bound.
    Forwarder(std::uint16_t listenPort, std::uint16_t targetPort);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

private:
    void acceptLoop();
    void pump(int client);

    std::uint16_t m_targetPort;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<std::thread> m_connections;
};

}  // namespace orveltest
