#include "agent.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>

#include "carrier.h"
#include "control_packets.h"
#include "credentials.h"
#include "dtls_client.h"
#include "meeting.h"
#include "path_state.h"
#include "pty_shell.h"
#include "stream_codec.h"
#include "stream_peer.h"
#include "udp_socket.h"

namespace fake_agent {

namespace {

constexpr uint64_t kDrainMs = 5000;       // output still unacknowledged when the shell ends
constexpr int kPollMs = 5;

volatile sig_atomic_t stopRequested = 0;

uint64_t nowMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct Path {
  PathKind kind;
  sockaddr_in6 address;
  PathState state;
  size_t id;  // in the carrier rule
};

struct RelayProbe {
  sockaddr_in6 address;
  RelayKey key;
  uint32_t attempts = 0;
  uint64_t nextRequestMs = 0;
  bool answered = false;
  RelayReply reply;
  uint16_t rtt = 0;
};

std::string readAll(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& text) {
  if (path == "-") {
    std::cout << text << "\n" << std::flush;
    return;
  }
  // Renamed into place so that a reader never sees half of it.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
}

uint16_t clampSize(int64_t v, uint16_t fallback) {
  if (v <= 0) return fallback;
  return v > 65535 ? 65535 : uint16_t(v);
}

class Agent {
 public:
  Agent(const AgentOptions& options, MeetingRequest request)
      : o_(options),
        request_(std::move(request)),
        announced_(makeCredentials()),
        socket_(options.port),
        faultsIn_(options.faults),
        faultsOut_(FaultOptions{options.faults.drop, options.faults.duplicate, options.faults.reorder,
                                options.faults.seed + 1}),
        random_(options.faults.seed),
        startMs_(nowMs()) {
    if (o_.wrongCert) presented_ = makeCredentials();
  }

  int run();

 private:
  void log(const std::string& line) const { std::cerr << "fake_agent: " << line << std::endl; }
  void debug(const std::string& line) const {
    if (o_.verbose) log(line);
  }
  bool silent(uint64_t now) const {
    return o_.silentAfterSeconds >= 0 && double(now - networkStartMs_) >= o_.silentAfterSeconds * 1000.0;
  }

  void discoverRelays();
  void writeResponse();
  void setUpPaths();
  void addDirectPath(const Address16& address, uint16_t port, uint64_t firstPingMs);
  Path& addPath(PathKind kind, const sockaddr_in6& address, uint64_t now, uint64_t firstPingMs);
  std::string pathText(const Path& path) const;
  void receiveAll(uint64_t now);
  void onDatagram(const sockaddr_in6& from, std::vector<uint8_t>& data, uint64_t now);
  void handleProbe(Path& path, std::vector<uint8_t>& data, uint64_t now);
  void sendPings(uint64_t now);
  void sendEarlyPing(std::optional<size_t> id, uint64_t now);
  PathLife& life(const Path& path) { return carrier_.path(path.id); }
  Path* carrierPath(uint64_t now);
  void sendRaw(const sockaddr_in6& to, const uint8_t* data, size_t length);
  void sendDtlsDatagram(const uint8_t* data, size_t length);
  void sendOnCarrier(const std::vector<uint8_t>& datagram);
  void startDtls();
  void sendStream(uint64_t now);
  std::optional<int> serveSession(uint64_t now);

  const AgentOptions& o_;
  MeetingRequest request_;
  Credentials announced_;
  std::optional<Credentials> presented_;
  UdpSocket socket_;
  std::vector<RelayProbe> relays_;
  std::vector<Path> paths_;
  Carrier carrier_;
  std::optional<size_t> loggedCarrier_;
  uint64_t lastKeepAliveMs_ = 0;  // the last record sent to prove this side's address
  std::unique_ptr<DtlsClient> dtls_;
  StreamPeer stream_;
  Reassembler reassembler_;
  MessageCounter counter_;
  std::unique_ptr<PtyShell> shell_;
  FaultInjector faultsIn_;
  FaultInjector faultsOut_;
  std::mt19937 random_;
  uint64_t startMs_;
  uint64_t networkStartMs_ = 0;
  uint64_t lastHeardMs_ = 0;
  std::optional<uint64_t> drainStartMs_;
  bool established_ = false;
  bool closing_ = false;
  std::optional<WindowSize> pendingSize_;
  uint64_t now_ = 0;  // time of the current pass, for sends from inside the TLS library
};

void Agent::discoverRelays() {
  const uint64_t start = nowMs();
  const auto& outputs = request_.relayOutputs;
  for (size_t i = 0; i < outputs.relayAddrs.size(); ++i) {
    const auto& a = outputs.relayAddrs[i];
    if (!o_.policy.permits(a.ipv6)) {
      log("not contacting relay " + addressText(a.ipv6) + ": outside loopback and the allowed ranges");
      continue;
    }
    RelayProbe r{};
    r.address = toSockaddr(a.ipv6, a.port);
    r.key = decodeRelayKey(outputs.relayApiKeys[i]);
    r.nextRequestMs = start + relays_.size() * 10;
    relays_.push_back(r);
  }
  const uint64_t deadline = start + o_.relayWaitMs;
  for (uint64_t now = start; now < deadline && !stopRequested; now = nowMs()) {
    bool pendingAny = false;
    for (auto& r : relays_) {
      if (r.answered) continue;
      pendingAny = true;
      if (now < r.nextRequestMs) continue;
      const auto request = buildRelayRequest(r.key, now);
      sendRaw(r.address, request.data(), request.size());
      ++r.attempts;
      r.nextRequestMs = now + backoffMs(r.attempts, 500, random_());
    }
    if (!pendingAny) break;
    pollfd p{socket_.fd(), POLLIN, 0};
    poll(&p, 1, kPollMs);
    while (auto d = socket_.receive()) {
      const uint64_t at = nowMs();
      for (auto& r : relays_) {
        if (r.answered || !sameEndpoint(r.address, d->from) || !isRelayReply(d->data.data(), d->data.size())) continue;
        r.reply = parseRelayReply(d->data.data());
        r.rtt = uint16_t(uint32_t(at) - r.reply.echoedMs);
        r.answered = true;
        debug("relay " + endpointText(r.address) + " sees us at [" + addressText(r.reply.address) + "]:" +
              std::to_string(r.reply.port) + ", rtt " + std::to_string(r.rtt) + " ms");
      }
    }
  }
}

void Agent::writeResponse() {
  MeetingResponse response;
  response.agentCert = announced_.certPem;
  ConnInputs c;
  c.internalPort = socket_.port();
  if (o_.paths != PathChoice::Relay) c.internalIpv6s = o_.advertise;
  for (const auto& r : relays_) {
    if (!r.answered) continue;
    c.relayAddrs.push_back(MeetAddr{addressOf(r.address), portOf(r.address)});
    c.relayReflexiveAddrs.push_back(MeetAddr{r.reply.address, r.reply.port});
    c.relayRtts.push_back(r.rtt);
    c.relayMiMoOrigins.push_back(0);  // the agent reaches every relay over UDP
  }
  response.connInputs.push_back(std::move(c));
  writeAll(o_.responsePath, writeMeetingResponse(response));
}

void Agent::addDirectPath(const Address16& address, uint16_t port, uint64_t firstPingMs) {
  if (port == 0) return;
  if (!o_.policy.permits(address)) {
    debug("not contacting [" + addressText(address) + "]:" + std::to_string(port) +
          ": outside loopback and the allowed ranges");
    return;
  }
  const sockaddr_in6 sa = toSockaddr(address, port);
  for (const auto& p : paths_)
    if (p.kind == PathKind::Direct && sameEndpoint(p.address, sa)) return;
  debug(pathText(addPath(PathKind::Direct, sa, nowMs(), firstPingMs)));
}

Path& Agent::addPath(PathKind kind, const sockaddr_in6& address, uint64_t now, uint64_t firstPingMs) {
  // The rule's ids are the indices in paths_: the two grow together.
  paths_.push_back(Path{kind, address, PathState(now, firstPingMs), carrier_.addPath(kind)});
  return paths_.back();
}

std::string Agent::pathText(const Path& path) const {
  return (path.kind == PathKind::Direct ? "direct path to " : "relayed path through ") + endpointText(path.address);
}

void Agent::setUpPaths() {
  const uint64_t now = nowMs();
  const auto& peer = request_.connInputs;
  uint64_t n = 0;
  if (o_.paths != PathChoice::Relay) {
    // The peer's internal port at the hosts the agent may use for it, then
    // what the peer listed: its own addresses with its internal port, and
    // each reflexive address with its own port and with the internal port.
    for (const auto& h : o_.peerHosts) addDirectPath(h, peer.internalPort, now + 10 * n++);
    for (const auto& a : peer.internalIpv6s) addDirectPath(a, peer.internalPort, now + 10 * n++);
    for (const auto& r : peer.relayReflexiveAddrs) {
      addDirectPath(r.ipv6, r.port, now + 10 * n++);
      addDirectPath(r.ipv6, peer.internalPort, now + 10 * n++);
    }
  }
  if (o_.paths != PathChoice::Direct) {
    for (const auto& r : relays_) {
      if (!r.answered) continue;
      debug(pathText(addPath(PathKind::Relay, r.address, now, now + 10 * n++)));
    }
  }
}

void Agent::sendRaw(const sockaddr_in6& to, const uint8_t* data, size_t length) {
  if (!o_.policy.permits(addressOf(to))) return;  // never leaves loopback
  socket_.sendTo(to, data, length);
}

void Agent::receiveAll(uint64_t now) {
  for (int i = 0; i < 256; ++i) {
    auto d = socket_.receive();
    if (!d) return;
    if (silent(now)) continue;
    onDatagram(d->from, d->data, now);
  }
}

void Agent::onDatagram(const sockaddr_in6& from, std::vector<uint8_t>& data, uint64_t now) {
  if (!o_.policy.permits(addressOf(from)) || data.empty()) return;
  Path* path = nullptr;
  bool fromRelay = false;
  for (const auto& r : relays_) fromRelay = fromRelay || sameEndpoint(r.address, from);
  if (fromRelay) {
    if (isRelayReply(data.data(), data.size())) return;  // a late or repeated reply
    for (auto& p : paths_)
      if (p.kind == PathKind::Relay && sameEndpoint(p.address, from)) path = &p;
  } else if (o_.paths != PathChoice::Relay) {
    for (auto& p : paths_)
      if (p.kind == PathKind::Direct && sameEndpoint(p.address, from)) path = &p;
    if (path == nullptr) {
      debug("discovered path from " + endpointText(from));
      path = &addPath(PathKind::Direct, from, now, now);
    }
  }
  if (path == nullptr) return;
  path->state.onDatagram(data.size());
  lastHeardMs_ = now;
  if (isProbePacket(data.data(), data.size())) {
    handleProbe(*path, data, now);
    return;
  }
  // Whether the DTLS library takes it or not, the peer sent it on this path.
  life(*path).onDtls(now);
  sendEarlyPing(carrier_.pingOnDtlsElsewhere(path->id, now), now);
  if (!dtls_) return;  // the server never speaks first
  for (auto& d : faultsIn_.offer(std::move(data), now)) dtls_->deliver(d.data(), d.size());
}

void Agent::handleProbe(Path& path, std::vector<uint8_t>& data, uint64_t now) {
  path.state.onProbe(data.size());
  switch (data[kProbeTypeOffset]) {
    case kPing:  // answered, but anyone could have sent it: no sign of life
      if (o_.noPong) return;
      turnIntoPong(data.data(), now);
      life(path).onPongSent(now);
      sendRaw(path.address, data.data(), data.size());
      return;
    case kPong:  // acknowledged even when it echoes nothing of ours
      life(path).onPong(probeInitiatorMs(data.data()), now);
      turnIntoPongAck(data.data());
      sendRaw(path.address, data.data(), data.size());
      return;
    case kPongAck:
      life(path).onPongAck(probeResponderMs(data.data()), now);
      return;
    default:
      return;  // unknown control packets are consumed unanswered
  }
}

void Agent::sendPings(uint64_t now) {
  for (auto& p : paths_) {
    if (!p.state.pingDue(now)) continue;
    const size_t size = p.state.takePingSize();
    const auto ping = buildPing(now, size);
    sendRaw(p.address, ping.data(), ping.size());
    life(p).onPingSent(now, now, size > p.state.mtu());
    p.state.schedulePing(now, random_());
  }
  for (size_t id : carrier_.pingOthersWhileCarrierSilent(now)) sendEarlyPing(id, now);
}

// A keep-alive of the path's MTU outside the regular schedule.
void Agent::sendEarlyPing(std::optional<size_t> id, uint64_t now) {
  if (!id) return;
  Path& p = paths_[*id];
  const auto ping = buildPing(now, p.state.mtu());
  sendRaw(p.address, ping.data(), ping.size());
  life(p).onPingSent(now, now, false);
}

Path* Agent::carrierPath(uint64_t now) {
  const auto id = carrier_.update(now);
  if (id != loggedCarrier_) {
    loggedCarrier_ = id;
    debug(id ? "carrier now " + pathText(paths_[*id]) : "carrier now none");
  }
  return id ? &paths_[*id] : nullptr;
}

void Agent::sendOnCarrier(const std::vector<uint8_t>& datagram) {
  if (Path* p = carrierPath(now_)) sendRaw(p->address, datagram.data(), datagram.size());
}

void Agent::sendDtlsDatagram(const uint8_t* data, size_t length) {
  if (silent(now_)) return;
  std::vector<uint8_t> datagram(data, data + length);
  if (closing_) {  // the close_notify is not subject to faults: the peer must see it
    sendOnCarrier(datagram);
    return;
  }
  for (const auto& d : faultsOut_.offer(std::move(datagram), now_)) sendOnCarrier(d);
}

void Agent::startDtls() {
  DtlsClient::Config config;
  config.peerCertPem = request_.commanderCert;
  if (!o_.noCert) config.own = presented_ ? &*presented_ : &announced_;
  config.mtu = unsigned(std::min<size_t>(o_.maxDatagram, 1000));
  config.giveUpWaitMs = o_.handshakeTimeoutSeconds * 1000;
  dtls_ = std::make_unique<DtlsClient>(config, [this](const uint8_t* d, size_t n) { sendDtlsDatagram(d, n); });
  debug("DTLS handshake started");
}

void Agent::sendStream(uint64_t now) {
  Path* path = carrierPath(now);
  if (path == nullptr) return;
  const size_t datagram = std::min<size_t>(path->state.mtu(), o_.maxDatagram);
  const size_t overhead = dtls_->sealOverhead() + kDatagramHeaderSize;
  if (datagram <= overhead + 300) return;
  const uint64_t resentBefore = stream_.resentSegments();
  std::vector<Bytes> messages = stream_.due(now, datagram - overhead);
  // The carrier leaves the pings unanswered: perhaps the peer no longer
  // knows this side's address (a NAT moved it, and strangers may hold every
  // place the peer keeps for unknown sources). A record of the session
  // proves the new address where a ping cannot: an acknowledgement of
  // nothing, once per wait for an answer.
  const PathLife& carrierLife = life(*path);
  if (!o_.noAddressProof && !carrierLife.answering(now) && now - lastKeepAliveMs_ >= carrierLife.boundMs()) {
    lastKeepAliveMs_ = now;
    messages.push_back(encodeMessage(kSynStreamAck, {}));
    debug("carrier answers nothing: a record to prove this address");
  }
  for (const auto& message : messages) {
    // Every message fits one datagram: one header with offset 0.
    for (const auto& d : fragmentMessage(counter_.next(), message, datagram - dtls_->sealOverhead()))
      dtls_->write(d.data(), d.size());
  }
  // Output waiting for its acknowledgement too long may mean a dead carrier.
  if (stream_.resentSegments() != resentBefore) sendEarlyPing(carrier_.pingOnResend(now), now);
}

// One pass of an established session; an exit status when it has ended.
std::optional<int> Agent::serveSession(uint64_t now) {
  if (!established_) {
    established_ = true;
    lastHeardMs_ = now;
    log("DTLS session established");
    shell_ = std::make_unique<PtyShell>(o_.shell, clampSize(request_.width, 80), clampSize(request_.height, 40));
  }
  while (auto record = dtls_->read()) {
    if (auto message = reassembler_.add(record->data(), record->size())) stream_.receive(*message);
  }
  if (dtls_->state() == DtlsClient::State::Closed) {
    log("the peer closed the session");
    return kExitOk;
  }
  if (dtls_->state() == DtlsClient::State::Failed) {
    log("DTLS connection failed: " + dtls_->error());
    return kExitDtlsFailed;
  }
  if (auto size = stream_.takeWindowSize()) {
    debug("window size " + std::to_string(size->cols) + "x" + std::to_string(size->rows));
    shell_->resize(size->cols, size->rows);
  }
  if (auto input = stream_.takeInput(); !input.empty()) shell_->write(input);
  shell_->flush();
  if (auto output = shell_->read(); !output.empty()) stream_.send(output.data(), output.size());
  const bool ended = shell_->eof() || shell_->exitStatus().has_value();
  if (ended) {
    if (auto rest = shell_->read(); !rest.empty()) stream_.send(rest.data(), rest.size());
  }
  sendStream(now);
  if (ended) {
    if (!drainStartMs_) {
      drainStartMs_ = now;
      log("the shell ended");
    }
    if (stream_.idle() || now - *drainStartMs_ > kDrainMs) {
      closing_ = true;
      dtls_->close();
      log("close_notify sent");
      return kExitOk;
    }
  }
  if (now - lastHeardMs_ > uint64_t(o_.idleTimeoutSeconds) * 1000) {
    log("nothing heard from the peer for " + std::to_string(o_.idleTimeoutSeconds) + " s");
    return kExitIdle;
  }
  return std::nullopt;
}

int Agent::run() {
  const bool silentFromStart = o_.silentAfterSeconds == 0;
  if (o_.paths != PathChoice::Direct && !silentFromStart) discoverRelays();
  writeResponse();
  setUpPaths();
  networkStartMs_ = nowMs();
  lastHeardMs_ = networkStartMs_;
  for (;;) {
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (shell_) {
      fds[1].fd = shell_->fd();
      if (shell_->wantsWrite()) fds[1].events |= POLLOUT;
    }
    poll(fds, 2, kPollMs);
    const uint64_t now = now_ = nowMs();
    if (stopRequested) {
      log("stopped by a signal");
      return kExitTerminated;
    }
    if (now - startMs_ > uint64_t(o_.lifetimeSeconds) * 1000) {
      log("lifetime of " + std::to_string(o_.lifetimeSeconds) + " s reached");
      return kExitLifetime;
    }
    receiveAll(now);
    if (silent(now)) continue;
    sendPings(now);
    const bool carried = carrierPath(now) != nullptr;  // logs a change even while idle
    if (!dtls_) {
      if (!carried) continue;
      // The first flight goes out in this pass, not after the next wait.
      startDtls();
    }
    for (auto& d : faultsIn_.expire(now)) dtls_->deliver(d.data(), d.size());
    for (auto& d : faultsOut_.expire(now)) sendOnCarrier(d);
    switch (dtls_->step()) {
      case DtlsClient::State::Failed:
        log(dtls_->timedOut() ? "DTLS handshake timed out: " + dtls_->error()
                              : "DTLS handshake failed: " + dtls_->error());
        return kExitDtlsFailed;
      case DtlsClient::State::Handshaking:
        break;
      default:
        if (auto status = serveSession(now)) return *status;
    }
  }
}

}  // namespace

void requestStop() { stopRequested = 1; }

int runAgent(const AgentOptions& options) {
  MeetingRequest request;
  try {
    request = parseMeetingRequest(readAll(options.requestPath));
  } catch (const std::exception& e) {
    std::cerr << "fake_agent: bad meeting request: " << e.what() << std::endl;
    return kExitBadRequest;
  }
  try {
    Agent agent(options, std::move(request));
    return agent.run();
  } catch (const std::exception& e) {
    std::cerr << "fake_agent: " << e.what() << std::endl;
    return kExitInternal;
  }
}

}  // namespace fake_agent
