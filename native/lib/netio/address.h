// Socket addresses: parsing, host-name resolution and the peer text.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netio {

// An IPv4 or IPv6 address with a port, or nothing (default-constructed).
class Endpoint {
 public:
  Endpoint() = default;
  // Copies a socket address of family AF_INET or AF_INET6; nullopt for any other family.
  static std::optional<Endpoint> FromSockaddr(const sockaddr* addr, socklen_t size);
  // The IPv4 wildcard address with the port.
  static Endpoint AnyIPv4(uint16_t port);

  bool empty() const { return size_ == 0; }
  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  // The same address with another port.
  Endpoint WithPort(uint16_t port) const;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return size_; }

  // The address alone ("127.0.0.1", "::1").
  std::string Host() const;
  // "%s:%i" for IPv4, "[%s]:%i" for IPv6; empty for an empty endpoint.
  std::string ToString() const;

  bool operator==(const Endpoint& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// A numeric address: dotted-quad IPv4 (exactly four decimal parts, no leading zeros, so never
// octal or hexadecimal) or IPv6, optionally in brackets. Throws Error(kAddress) otherwise.
Endpoint ParseEndpoint(std::string_view host, uint16_t port);

// A numeric address as above or a host name, looked up in the system's resolver (the first IPv4
// answer, else the first IPv6 one). Text made only of numeric parts that ParseEndpoint refuses
// ("010.1.1.1", "127.1", "0x7f.0.0.1") is refused too rather than read by the resolver's
// lenient rules. Throws Error(kAddress).
Endpoint Resolve(std::string_view host, uint16_t port);

// The local and peer endpoints of a connected socket; nullopt on error or for another family.
std::optional<Endpoint> LocalEndpointOf(int fd);
std::optional<Endpoint> PeerEndpointOf(int fd);

}  // namespace netio
