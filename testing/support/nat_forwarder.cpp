#include "nat_forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "loopback_udp.h"

namespace hvtest {

namespace {

// Room for a burst at full speed on loopback: a lost datagram here would be
// the forwarder's fault, not the path's.
constexpr int kSocketBuffer = 4 << 20;
// Datagrams read from one socket before the other gets its turn.
constexpr int kBatch = 64;

}  // namespace

NatForwarder::NatForwarder(uint16_t targetPort, size_t kept) : m_targetPort(targetPort), m_kept(kept) {
    LoopbackUdp listen = openLoopbackUdp(kSocketBuffer);
    LoopbackUdp upstream = openLoopbackUdp(kSocketBuffer);
    m_listen = std::move(listen.fd);
    m_listenPort = listen.port;
    m_upstream = std::move(upstream.fd);
    m_upstreamPort.store(upstream.port);
    m_thread = std::thread([this] { run(); });
}

NatForwarder::~NatForwarder() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.wake();
    m_thread.join();
}

NatForwarder::Counters NatForwarder::counters() const {
    Counters c;
    c.toTarget = m_toTarget.load();
    c.toClient = m_toClient.load();
    c.dropped = m_dropped.load();
    c.injected = m_injected.load();
    return c;
}

std::vector<std::vector<uint8_t>> NatForwarder::captured() const {
    std::lock_guard<std::mutex> lock(m_capturedMutex);
    return {m_captured.begin(), m_captured.end()};
}

void NatForwarder::capture(const uint8_t* data, size_t length) {
    if (m_kept == 0) return;
    std::lock_guard<std::mutex> lock(m_capturedMutex);
    // The oldest one's storage is used again: this runs for every datagram
    // of a transfer.
    std::vector<uint8_t> slot;
    if (m_captured.size() >= m_kept) {
        slot = std::move(m_captured.front());
        m_captured.pop_front();
    }
    slot.assign(data, data + length);
    m_captured.push_back(std::move(slot));
}

size_t NatForwarder::sendUpstream(const std::vector<std::vector<uint8_t>>& datagrams) {
    SendRequest request;
    request.datagrams = &datagrams;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sends.push_back(&request);
    m_wake.wake();
    m_changed.wait(lock, [&] { return request.done; });
    return request.taken;
}

void NatForwarder::serveSends() {
    std::deque<SendRequest*> requests;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        requests.swap(m_sends);
    }
    if (requests.empty()) return;
    const sockaddr_in target = loopbackAddress(m_targetPort);
    std::vector<size_t> taken;
    for (const SendRequest* request : requests) {
        size_t n = 0;
        for (const std::vector<uint8_t>& d : *request->datagrams) {
            // A full send buffer must not hold the forwarding up: what it
            // refuses is not counted.
            if (sendto(m_upstream.get(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target) == static_cast<ssize_t>(d.size()))
                ++n;
        }
        m_injected.fetch_add(n, std::memory_order_relaxed);
        taken.push_back(n);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < requests.size(); ++i) {
        requests[i]->taken = taken[i];
        requests[i]->done = true;
    }
    m_changed.notify_all();
}

bool NatForwarder::rebind() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t ticket = ++m_rebindsAsked;
    m_wake.wake();
    m_changed.wait(lock, [&] { return m_rebindsServed >= ticket; });
    return m_lastRebindOk;
}

void NatForwarder::serveRebind() {
    uint64_t asked = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        asked = m_rebindsAsked;
        if (asked == m_rebindsServed) return;
    }
    bool ok = true;
    try {
        // The new socket is made before the old one is closed, so that the
        // system cannot hand out the old port again.
        LoopbackUdp fresh = openLoopbackUdp(kSocketBuffer);
        m_upstream = std::move(fresh.fd);
        m_upstreamPort.store(fresh.port);
    } catch (const std::runtime_error&) {
        ok = false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rebindsServed = asked;
    m_lastRebindOk = ok;
    m_changed.notify_all();
}

void NatForwarder::relay(int from, bool fromClient) {
    const sockaddr_in target = loopbackAddress(m_targetPort);
    for (int i = 0; i < kBatch; ++i) {
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t n = recvfrom(from, m_buffer.data(), m_buffer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                                   &sourceLength);
        if (n < 0) return;  // nothing more now (or a stale error, read and gone)
        if (fromClient) {
            m_client = source;
            m_clientHeard = true;
        }
        if (m_blackhole.load() || (!fromClient && !m_clientHeard)) {
            drop();
            continue;
        }
        const int out = fromClient ? m_upstream.get() : m_listen.get();
        const sockaddr_in& to = fromClient ? target : m_client;
        // Kept before it goes: a test that has seen it arrive then finds it.
        if (fromClient) capture(m_buffer.data(), static_cast<size_t>(n));
        if (!sendCounted(out, {m_buffer.data(), static_cast<size_t>(n)}, to, fromClient ? m_toTarget : m_toClient))
            drop();
    }
}

void NatForwarder::run() {
    for (;;) {
        pollfd fds[3] = {{m_wake.readEnd(), POLLIN, 0}, {m_listen.get(), POLLIN, 0}, {m_upstream.get(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            m_wake.drain();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop) return;
            }
            serveRebind();
            serveSends();
            continue;  // the upstream socket may be another one now
        }
        if (fds[1].revents != 0) relay(m_listen.get(), true);
        if (fds[2].revents != 0) relay(m_upstream.get(), false);
    }
}

}  // namespace hvtest
