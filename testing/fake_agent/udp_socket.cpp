/*
 * Wraps one non-blocking UDP socket bound on all addresses. The constructor binds it and learns
 * the port it actually took, sendTo hands one datagram to the kernel, and receive takes one
 * datagram at a time until the socket is empty. IPV6_V6ONLY is turned off, so IPv4 peers arrive as
 * IPv4-mapped IPv6 addresses and every sender fits a sockaddr_in6.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace fake_agent {

UdpSocket::UdpSocket(uint16_t port) {
  fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int off = 0;
  setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  sa.sin6_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    close(fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  }
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks a free port, and getsockname reads it back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin6_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

bool UdpSocket::sendTo(const sockaddr_in6& to, const uint8_t* data, size_t length) {
  const ssize_t n = sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A short or failed send counts as a lost datagram.
  return n == ssize_t(length);
}

std::optional<UdpSocket::Received> UdpSocket::receive() {
  for (;;) {
    Received r{};
    // 65,536 bytes hold any UDP payload. The vector is cut down to the datagram's length below.
    r.data.resize(65536);
    socklen_t len = sizeof r.from;
    const ssize_t n = recvfrom(fd_, r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&r.from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN, or an ICMP error of an earlier send: nothing to hand out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      continue;
    }
    // Only IPv6 senders, mapped IPv4 included, are handed out.
    if (r.from.sin6_family != AF_INET6) continue;
    r.data.resize(size_t(n));
    return r;
  }
}

}  // namespace fake_agent
