#include "netio/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "netio/error.h"

namespace netio {
namespace {

// True when every dot-separated part is a decimal or 0x-prefixed number: the forms that the
// classic resolver would read as a (possibly octal or shortened) IPv4 address.
bool LooksNumeric(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool hex = part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
    for (size_t i = hex ? 2 : 0; i < part.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(part[i]);
      if (hex ? !std::isxdigit(c) : !std::isdigit(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

std::optional<Endpoint> TryNumeric(std::string_view host, uint16_t port) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  } else {
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      return Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    }
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

[[noreturn]] void ThrowBadAddress(std::string_view host) {
  throw Error(ErrorKind::kAddress, fmt::format("invalid address \"{}\"", host));
}

}  // namespace

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* addr, socklen_t size) {
  if (addr == nullptr) return std::nullopt;
  socklen_t need = 0;
  if (addr->sa_family == AF_INET) {
    need = sizeof(sockaddr_in);
  } else if (addr->sa_family == AF_INET6) {
    need = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  if (size < need) return std::nullopt;
  Endpoint e;
  std::memcpy(&e.storage_, addr, need);
  e.size_ = need;
  return e;
}

Endpoint Endpoint::AnyIPv4(uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(port);
  return *FromSockaddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
}

uint16_t Endpoint::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

Endpoint Endpoint::WithPort(uint16_t port) const {
  Endpoint e = *this;
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&e.storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&e.storage_)->sin6_port = htons(port);
  return e;
}

std::string Endpoint::Host() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf,
              sizeof buf);
  }
  return buf;
}

std::string Endpoint::ToString() const {
  if (family() == AF_INET) return fmt::format("{}:{}", Host(), port());
  if (family() == AF_INET6) return fmt::format("[{}]:{}", Host(), port());
  return {};
}

bool Endpoint::operator==(const Endpoint& other) const {
  if (size_ != other.size_ || family() != other.family()) return false;
  if (empty()) return true;
  return Host() == other.Host() && port() == other.port();
}

Endpoint ParseEndpoint(std::string_view host, uint16_t port) {
  if (auto e = TryNumeric(host, port)) return *e;
  ThrowBadAddress(host);
}

Endpoint Resolve(std::string_view host, uint16_t port) {
  if (auto e = TryNumeric(host, port)) return *e;
  if (host.empty() || LooksNumeric(host) || host.find('\0') != std::string_view::npos) {
    ThrowBadAddress(host);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    throw Error(ErrorKind::kAddress, fmt::format("cannot resolve \"{}\": {}", host,
                                                 rc != 0 ? gai_strerror(rc) : "none"));
  }
  std::optional<Endpoint> v4, v6;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto e = Endpoint::FromSockaddr(a->ai_addr, a->ai_addrlen);
    if (!e) continue;
    if (e->family() == AF_INET && !v4) v4 = e;
    if (e->family() == AF_INET6 && !v6) v6 = e;
  }
  freeaddrinfo(list);
  std::optional<Endpoint> pick = v4 ? v4 : v6;
  if (!pick) ThrowBadAddress(host);
  return pick->WithPort(port);
}

std::optional<Endpoint> LocalEndpointOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

std::optional<Endpoint> PeerEndpointOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace netio
