// The agent's one UDP socket: dual-stack, non-blocking, owned.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fake_agent {

class UdpSocket {
 public:
  // Binds [::]:port (0: any free port). Throws std::runtime_error.
  explicit UdpSocket(uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // False when the datagram could not be sent (it is lost, as on a network).
  bool sendTo(const sockaddr_in6& to, const uint8_t* data, size_t length);
  struct Received {
    sockaddr_in6 from;
    std::vector<uint8_t> data;
  };
  // One datagram, or nothing when none is waiting.
  std::optional<Received> receive();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace fake_agent
