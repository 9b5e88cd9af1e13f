/*
 * Runs a loopback HTTP listener whose single thread serves every connection with one Answer that
 * answerFor builds from the Options. Each Connection collects request bytes until a blank line
 * ends the head. It is then sent the Answer's bytes, produced on demand from its own offset, and
 * is shut for writing once all are out. NeverAccepts instead fills the listen queue in the
 * constructor and starts no thread. The destructor wakes poll through a pipe and joins the thread.
 */
#include "misbehaving_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace hvtest {

namespace {

using Clock = std::chrono::steady_clock;

// The whole answer of one connection: a head, then a filler repeated up to
// the total length, made up piece by piece as it is sent.
struct Answer {
    std::string head;
    std::string filler;
    std::uint64_t total = 0;

    // Copies answer bytes from offset from, up to capacity and clipped at total, taking the head
    // first and then the filler indexed modulo its length. Example: with a 100-byte head and a
    // 65536-byte filler, from = 65600 gives pos = 65500, so only 36 bytes come from this pass
    // before the loop wraps to the filler's start. For Trickle, total equals the head size, so the
    // empty filler is never indexed.
    std::size_t produce(std::uint64_t from, char* out, std::size_t capacity) const {
        std::size_t n = 0;
        while (n < capacity && from + n < total) {
            const std::uint64_t at = from + n;
            std::size_t k = 0;
            if (at < head.size()) {
                k = std::min<std::uint64_t>(capacity - n, head.size() - at);
                std::memcpy(out + n, head.data() + at, k);
            } else {
                const std::size_t pos = static_cast<std::size_t>((at - head.size()) % filler.size());
                k = std::min<std::uint64_t>({capacity - n, filler.size() - pos, total - at});
                std::memcpy(out + n, filler.data() + pos, k);
            }
            n += k;
        }
        return n;
    }
};

Answer answerFor(const MisbehavingServer::Options& o) {
    using B = MisbehavingServer::Behaviour;
    Answer a;
    switch (o.behaviour) {
        // Silent leaves total at 0, so serve never asks to write.
        case B::Silent:
        case B::NeverAccepts:
            break;
        case B::Trickle: {
            const std::string body = R"({"data":[],"has_more":false,"object":"list"})";
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
            a.total = a.head.size();
            break;
        }
        case B::HugeBody:
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
            if (o.announceLength) a.head += "Content-Length: " + std::to_string(o.answerBytes) + "\r\n";
            a.head += "Connection: close\r\n\r\n";
            // Blanks: the body would even read as the start of a JSON text.
            a.filler.assign(65536, ' ');
            // The total counts answerBytes of body whether or not Content-Length is announced.
            a.total = a.head.size() + o.answerBytes;
            break;
        case B::HugeHeader:
            a.head = "HTTP/1.1 200 OK\r\n";
            // Each filler line is 64 bytes, so the answer stops after answerBytes bytes past the
            // status line, possibly mid-line, and never has the blank line that ends a head.
            a.filler = "X-Filler: " + std::string(52, 'x') + "\r\n";
            a.total = a.head.size() + o.answerBytes;
            break;
    }
    return a;
}

struct Connection {
    OwnedFd fd;
    std::string request;
    bool answering = false;  // the request head has come
    bool finished = false;   // the whole answer is out
    std::uint64_t sent = 0;
    Clock::time_point nextSend{};
};

}  // namespace

MisbehavingServer::MisbehavingServer(Options options)
    : m_options(options), m_listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(m_listen.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopbackAddress(options.port);
    socklen_t length = sizeof a;
    const bool neverAccepts = options.behaviour == Behaviour::NeverAccepts;
    if (::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen.get(), neverAccepts ? 0 : 16) != 0 ||
        ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        throw std::runtime_error("misbehaving server cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                                 ": " + std::strerror(errno));
    }
    m_port = ntohs(a.sin_port);
    if (neverAccepts) {
        // With a queue of length 0 the kernel still queues one connection;
        // once it is taken up, further connection requests are dropped
        // unanswered, as by a host that has gone away.
        m_queueFiller = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(m_queueFiller.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error(std::string("misbehaving server cannot fill its listen queue: ") +
                                     std::strerror(errno));
        }
        return;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("misbehaving server: pipe failed");
    m_wakeRead = OwnedFd(wake[0]);
    m_wakeWrite = OwnedFd(wake[1]);
    m_thread = std::thread([this] { serve(); });
}

MisbehavingServer::~MisbehavingServer() {
    // Only non-NeverAccepts servers have a thread; one byte on the wake pipe makes serve's poll
    // report fds[0] and leave its loop.
    if (m_thread.joinable()) {
        (void)!::write(m_wakeWrite.get(), "x", 1);
        m_thread.join();
    }
}

void MisbehavingServer::serve() {
    const Answer answer = answerFor(m_options);
    const bool trickle = m_options.behaviour == Behaviour::Trickle;
    std::vector<Connection> connections;
    std::vector<char> buffer(65536);
    for (;;) {
        const auto now = Clock::now();
        // The wake pipe comes first, then the listener, then one entry per connection in the order
        // of connections, which the i + 2 index below relies on.
        std::vector<pollfd> fds = {{m_wakeRead.get(), POLLIN, 0}, {m_listen.get(), POLLIN, 0}};
        int timeout = -1;
        for (const Connection& c : connections) {
            short events = POLLIN;
            // Write interest starts only after the request head and while bytes remain. In Trickle
            // mode a connection not yet due instead shortens the poll timeout to its nextSend,
            // rounded up so poll does not wake early.
            if (c.answering && !c.finished && c.sent < answer.total) {
                if (!trickle || now >= c.nextSend) {
                    events |= POLLOUT;
                } else {
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(c.nextSend - now).count();
                    if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
                }
            }
            fds.push_back({c.fd.get(), events, 0});
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            const short revents = fds[i + 2].revents;
            bool closed = false;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                // Reading goes on after the head has come so that a client's close is seen; later
                // request bytes are discarded.
                const ssize_t r = ::recv(c.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    closed = true;
                } else if (r > 0 && !c.answering) {
                    c.request.append(buffer.data(), static_cast<std::size_t>(r));
                    if (c.request.find("\r\n\r\n") != std::string::npos) {
                        c.answering = true;
                        c.nextSend = Clock::now();
                    }
                }
            }
            if (!closed && (revents & POLLOUT)) {
                const std::size_t n = answer.produce(c.sent, buffer.data(), trickle ? 1 : buffer.size());
                const ssize_t w = ::send(c.fd.get(), buffer.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    c.sent += static_cast<std::uint64_t>(w);
                    m_bytesSent += static_cast<std::uint64_t>(w);
                    // nextSend is updated in every mode but is consulted only in Trickle mode.
                    c.nextSend = Clock::now() + m_options.trickleInterval;
                    if (c.sent == answer.total) {
                        // Closed for writing only: the client sees the end
                        // of the answer, not a reset.
                        ::shutdown(c.fd.get(), SHUT_WR);
                        c.finished = true;
                    }
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    closed = true;
                }
            }
            // Closed connections are removed only after the loop, so indices into fds stay matched
            // while it runs.
            if (closed) c.fd.reset();
        }
        std::erase_if(connections, [](const Connection& c) { return !c.fd; });
        // Accepting after the sweep keeps the new connection out of this round's fds. A second
        // pending connection keeps the listener readable for the next poll.
        if (fds[1].revents & POLLIN) {
            OwnedFd fd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (fd) {
                Connection c;
                c.fd = std::move(fd);
                connections.push_back(std::move(c));
                ++m_accepted;
            }
        }
    }
}

}  // namespace hvtest
