// Test support: an HTTP server on loopback that answers badly on purpose, for
// tests of how a client bounds one exchange. It can take connections and
// never answer, answer one byte at a time, send an answer far larger than
// any sane one, or never take the connection at all. One thread serves every
// connection; a large answer is made up as it is sent, so the test itself
// stays small however much it sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "test_socket.h"

namespace hvtest {

class MisbehavingServer {
public:
    enum class Behaviour {
        // Reads each request and never answers.
        Silent,
        // Sends a complete, small list answer, one byte per trickleInterval.
        Trickle,
        // Sends a 200 answer whose body has answerBytes bytes.
        HugeBody,
        // Sends a status line followed by header fields without end (up to
        // answerBytes bytes).
        HugeHeader,
        // Never accepts: its listen queue is kept full, so that a connection
        // attempt gets no reply at all.
        NeverAccepts,
    };

    struct Options {
        Behaviour behaviour = Behaviour::Silent;
        // 0: any free port.
        std::uint16_t port = 0;
        std::chrono::milliseconds trickleInterval{1000};
        std::uint64_t answerBytes = 100'000'000;
        // HugeBody: announce the length (else the body ends when the
        // connection closes).
        bool announceLength = true;
    };

    // Throws std::runtime_error when the port cannot be bound.
    explicit MisbehavingServer(Options options);
    ~MisbehavingServer();
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>", without a final "/".
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Bytes written to all connections so far.
    std::uint64_t bytesSent() const { return m_bytesSent.load(); }
    // Connections taken so far.
    int connectionsAccepted() const { return m_accepted.load(); }

private:
    void serve();

    Options m_options;
    std::uint16_t m_port = 0;
    OwnedFd m_listen;
    // NeverAccepts: the connection that fills the listen queue.
    OwnedFd m_queueFiller;
    OwnedFd m_wakeRead;
    OwnedFd m_wakeWrite;
    std::atomic<std::uint64_t> m_bytesSent{0};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

}  // namespace hvtest
