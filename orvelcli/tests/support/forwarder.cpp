/*
 * A loopback TCP relay for tests: the constructor binds the listening socket and starts a thread
 * running acceptLoop, which hands each accepted client to a new thread running pump, and pump
 * connects to the target port and copies bytes in both directions. Every thread also polls the
 * read end of one wake pipe. The destructor writes a single byte that nobody reads, so the pipe
 * stays readable and wakes every poll at once. It joins the accept thread before taking the
 * connection threads, so no new connection thread can be added after they are collected.
 */
#include "support/forwarder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace orveltest {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

Forwarder::Forwarder(std::uint16_t listenPort, std::uint16_t targetPort) : m_targetPort(targetPort) {
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(listenPort);
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listenFd, 64) != 0) {
        const std::string reason = std::strerror(errno);
        close(m_listenFd);
        throw std::runtime_error("forwarder cannot listen on 127.0.0.1:" + std::to_string(listenPort) + ": " + reason);
    }
    if (pipe2(m_wakeFd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

Forwarder::~Forwarder() {
    (void)!write(m_wakeFd[1], "x", 1);
    // Joined before the swap below: once acceptLoop has returned, nothing more can be pushed into
    // m_connections.
    m_acceptThread.join();
    close(m_listenFd);
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& t : connections) t.join();
    close(m_wakeFd[0]);
    close(m_wakeFd[1]);
}

void Forwarder::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so shutdown wins even when a client is waiting at the same
        // moment.
        if (fds[1].revents != 0) return;
        const int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Under the mutex because the destructor swaps this vector out from another thread.
        m_connections.emplace_back([this, client] { pump(client); });
    }
}

void Forwarder::pump(int client) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(m_targetPort);
    // When the target refuses, the client is closed at once and sees the connection end without
    // data.
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(server);
        close(client);
        return;
    }
    // Per direction: source, destination, whether the source has ended.
    int from[2] = {client, server};
    int to[2] = {server, client};
    bool open[2] = {true, true};
    char buf[65536];
    while (open[0] || open[1]) {
        pollfd fds[3];
        // Maps a poll slot back to its direction, since ended directions get no slot; with
        // direction 0 ended, fds[0] is the server and dirOf[0] is 1.
        int dirOf[2] = {-1, -1};
        nfds_t n = 0;
        for (int d = 0; d < 2; ++d) {
            if (!open[d]) continue;
            dirOf[n] = d;
            fds[n++] = {from[d], POLLIN, 0};
        }
        // The wake pipe always takes the slot after the live directions, index n.
        fds[n] = {m_wakeFd[0], POLLIN, 0};
        if (poll(fds, n + 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[n].revents != 0) break;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const int d = dirOf[i];
            const ssize_t r = read(from[d], buf, sizeof buf);
            // End of file or a read error closes only this direction; shutting down writing on the
            // other socket passes the end on, while the reverse direction keeps flowing.
            if (r <= 0) {
                open[d] = false;
                shutdown(to[d], SHUT_WR);
                continue;
            }
            ssize_t done = 0;
            while (done < r) {
                // MSG_NOSIGNAL makes a closed peer return an error here instead of raising SIGPIPE
                // in the test process.
                const ssize_t w = send(to[d], buf + done, static_cast<std::size_t>(r - done), MSG_NOSIGNAL);
                if (w <= 0) {
                    // A failed send ends both directions and so the whole connection.
                    open[0] = open[1] = false;
                    break;
                }
                done += w;
            }
        }
    }
    close(server);
    close(client);
}

}  // namespace orveltest
