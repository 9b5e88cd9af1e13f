/*
 * Gives the reference figures the session benchmark is compared with. udpPingPong times one-byte
 * round trips between two loopback sockets, with an echo thread on one end. bareDtlsHandshakeMs
 * repeats oneHandshake, which runs the library's DTLS server context on a thread against the fake
 * agent's DtlsClient on the caller's thread. moshIdle starts mosh-server, runs mosh-client in a
 * detached tmux session and measures both ends with measureLoad. Failures come back as nothing,
 * with a reason in note where the function takes one.
 */
#include "reference_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "credentials.h"
#include "dtls_client.h"
#include "tls/credentials.h"
#include "tls/socket_bio.h"
#include "tls/ssl_connection.h"
#include "tls/ssl_context.h"
#include "tls/tls_config.h"
#include "udp_socket.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in6 loopback(uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    return a;
}

// Milliseconds until the DTLS retransmission timer runs out; -1 without one.
int timerMs(SSL* ssl) {
    timeval left{};
    if (DTLSv1_get_timeout(ssl, &left) != 1) return -1;
    // Microseconds are rounded up, so a timer with 1,500 us left gives 2 ms and a poll never wakes
    // before the timer runs out.
    return static_cast<int>(left.tv_sec * 1000 + (left.tv_usec + 999) / 1000);
}

bool runCommand(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char chunk[4096];
    std::string text;
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    if (output != nullptr) *output = text;
    // Returns true only when the command ran and pclose reports exit status 0; the output is
    // handed back even on failure.
    return pclose(pipe) == 0;
}

// One bare handshake; its milliseconds, or nothing.
std::optional<double> oneHandshake(std::string& note) {
    hv::Credentials serverId;
    if (hv::createCredentials(serverId) != hv::TlsResult::Ok) {
        note = "no server credentials";
        return std::nullopt;
    }
    const fake_agent::Credentials clientId = fake_agent::makeCredentials();
    fake_agent::UdpSocket clientSocket(0);

    hv::TlsConfig config;
    // Each side is given the other's certificate as its peer: the server here, and the client in
    // clientConfig below.
    config.certAndKey = hv::CertAndKey{serverId.certPem, serverId.keyPem};
    config.peerCertPem = clientId.certPem;
    config.cipherList = hv::kDtlsCipherList;
    config.method = hv::SslMethod::Dtls;
    std::optional<hv::SslContext> context = hv::SslContext::create(config);
    hv::SocketConfig socketConfig;
    // The server's UDP socket sends to the client's port, so the client socket must exist before
    // the server socket is configured.
    socketConfig.destination = loopback(clientSocket.port());
    std::unique_ptr<hv::SocketBio> serverBio = hv::SocketBio::create(socketConfig, hv::SocketType::Udp);
    if (!context || !serverBio) {
        note = "no server context or socket";
        return std::nullopt;
    }
    hv::SslOptions options;
    options.mode = hv::SslMode::Accept;
    std::optional<hv::SslConnection> server = hv::SslConnection::create(*context, serverBio->bioPair(), options);
    uint16_t serverPort = 0;
    if (!server || serverBio->socket().localPort(serverPort) != hv::IoResult::Ok) {
        note = "no server connection";
        return std::nullopt;
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point giveUp = start + std::chrono::seconds(10);
    bool serverDone = false;
    // The server loops until it is established, until an error other than WouldBlock, or until the
    // shared 10 s deadline. When the DTLS retransmission timer has run out, it is handled first.
    // The thread then polls its socket until the next timer runs out (at least 1 ms), or for 100
    // ms when no timer is set.
    std::thread serverThread([&] {
        while (Clock::now() < giveUp) {
            int32_t raw = 0;
            if (server->handshake(raw) == hv::TlsResult::Ok) {
                serverDone = true;
                return;
            }
            int32_t errorClass = 0;
            if (server->toIoResult(raw, errorClass) != hv::IoResult::WouldBlock) return;
            if (timerMs(server->get()) == 0) DTLSv1_handle_timeout(server->get());
            const int timer = timerMs(server->get());
            pollfd p{serverBio->socket().descriptor(), POLLIN, 0};
            poll(&p, 1, timer < 0 ? 100 : std::max(timer, 1));
        }
    });

    const sockaddr_in6 serverAddress = loopback(serverPort);
    fake_agent::DtlsClient::Config clientConfig;
    clientConfig.own = &clientId;
    clientConfig.peerCertPem = serverId.certPem;
    fake_agent::DtlsClient client(clientConfig, [&](const uint8_t* data, size_t length) {
        clientSocket.sendTo(serverAddress, data, length);
    });
    bool clientDone = false;
    while (!clientDone && Clock::now() < giveUp) {
        const fake_agent::DtlsClient::State state = client.step();
        if (state == fake_agent::DtlsClient::State::Established) {
            clientDone = true;
            break;
        }
        if (state != fake_agent::DtlsClient::State::Handshaking) break;
        pollfd p{clientSocket.fd(), POLLIN, 0};
        // The 5 ms poll bounds each wait so the client is stepped again soon; every waiting
        // datagram is then delivered.
        poll(&p, 1, 5);
        while (auto d = clientSocket.receive()) client.deliver(d->data.data(), d->data.size());
    }
    // The join makes the thread's write of serverDone visible here, and the time measured includes
    // the server finishing.
    serverThread.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    int32_t raw = 0;
    server->destroy(false, raw);
    if (!clientDone || !serverDone) {
        note = "bare handshake failed: " + client.error();
        return std::nullopt;
    }
    return ms;
}

}  // namespace

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Takes the nearest rank from a sorted copy: index round(p * (n - 1)), clamped to the last.
    // With 11 samples, p = 0.5 gives index 5, the sixth smallest. With 1000 samples, p = 0.99
    // gives 989.01 + 0.5, so index 989.
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5));
    return samples[at];
}

std::optional<Latency> udpPingPong(int rounds) {
    fake_agent::UdpSocket a(0);
    fake_agent::UdpSocket b(0);
    const sockaddr_in6 toA = loopback(a.port());
    const sockaddr_in6 toB = loopback(b.port());
    auto waitFor = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 2000) == 1;
    };
    std::thread echo([&] {
        for (int i = 0; i < rounds; ++i) {
            // Every wait gives up after 2 s, so on a lost datagram the echo thread returns and the
            // main loop breaks instead of hanging.
            if (!waitFor(b.fd())) return;
            auto d = b.receive();
            if (d) b.sendTo(toA, d->data.data(), d->data.size());
        }
    });
    std::vector<double> samples;
    const uint8_t byte = 'x';
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        a.sendTo(toB, &byte, 1);
        if (!waitFor(a.fd()) || !a.receive()) break;
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    echo.join();
    // Any lost or late reply leaves fewer samples than rounds, and then no figure is given.
    if (static_cast<int>(samples.size()) != rounds) return std::nullopt;
    return Latency{percentile(samples, 0.5), percentile(samples, 0.99)};
}

std::optional<double> bareDtlsHandshakeMs(int runs, std::string& note) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const std::optional<double> ms = oneHandshake(note);
        // The first failed handshake ends the series; its reason is already in note.
        if (!ms) return std::nullopt;
        samples.push_back(*ms);
    }
    return percentile(samples, 0.5);
}

std::optional<MoshIdle> moshIdle(std::chrono::milliseconds interval, std::string& note) {
    if (access("/usr/bin/mosh-server", X_OK) != 0 || access("/usr/bin/mosh-client", X_OK) != 0 ||
        access("/usr/bin/tmux", X_OK) != 0) {
        note = "mosh or tmux not installed";
        return std::nullopt;
    }
    // Receives the server's whole output, stderr included, for the parsing below.
    std::string started;
    // The server detaches and says where it can be reached, and its pid.
    if (!runCommand("LANG=C.UTF-8 mosh-server new -s -c 8 -i 127.0.0.1 -- /bin/sh 2>&1", &started)) {
        note = "mosh-server did not start";
        return std::nullopt;
    }
    std::string port, key;
    pid_t serverPid = 0;
    {
        std::istringstream lines(started);
        std::string line;
        while (std::getline(lines, line)) {
            // 13 and 16 are the lengths of the prefixes searched for, so each read starts right
            // after its prefix.
            if (line.rfind("MOSH CONNECT ", 0) == 0) std::istringstream(line.substr(13)) >> port >> key;
            const size_t at = line.find("detached, pid = ");
            if (at != std::string::npos) serverPid = static_cast<pid_t>(std::atoi(line.c_str() + at + 16));
        }
    }
    if (port.empty() || key.empty() || serverPid <= 0) {
        note = "mosh-server said no port, key or pid";
        return std::nullopt;
    }
    const std::string session = "session_bench_mosh_" + std::to_string(getpid());
    std::optional<MoshIdle> result;
    // exec makes mosh-client the pane's own process, so the pane pid read next is the client's.
    if (runCommand("tmux new-session -d -s " + session + " -x 80 -y 24 'exec env MOSH_KEY=" + key +
                   " LANG=C.UTF-8 mosh-client 127.0.0.1 " + port + "'")) {
        std::string pane;
        runCommand("tmux display -p -t " + session + " '#{pane_pid}'", &pane);
        const pid_t clientPid = static_cast<pid_t>(std::atoi(pane.c_str()));
        // Let the session come up and settle before it is measured.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::optional<Load> client;
        std::optional<Load> server;
        // Client and server are measured at the same time on two threads, over the same interval.
        std::thread serverSide([&] { server = measureLoad(serverPid, interval); });
        client = measureLoad(clientPid, interval);
        serverSide.join();
        if (clientPid > 0 && client && server)
            result = MoshIdle{*client, *server};
        else
            note = "mosh session not measured";
        runCommand("tmux kill-session -t " + session);
    } else {
        note = "tmux did not start mosh-client";
    }
    // The server is stopped on every path that reaches here, measured or not.
    kill(serverPid, SIGTERM);
    return result;
}

}  // namespace bench
