#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>

#include "platform/netsource.h"

namespace platform {

namespace {

// One name lookup handed to the system's asynchronous resolver. Two owners share it: the caller
// and the resolver's completion notice. A lookup that outlives the caller's time limit keeps the
// record alive until the resolver is done with it, so nothing writes into freed memory.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  std::atomic<int> owners{2};
};

void Drop(Lookup* lookup) {
  if (lookup->owners.fetch_sub(1) != 1) return;
  if (lookup->request.ar_result) ::freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

void Finished(sigval value) { Drop(static_cast<Lookup*>(value.sival_ptr)); }

std::optional<in_addr> Resolve(std::string_view name, std::chrono::milliseconds limit) {
  auto* lookup = new Lookup;
  lookup->name = std::string(name);
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_DGRAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = Finished;
  notice.sigev_value.sival_ptr = lookup;
  gaicb* list[1] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &notice) != 0) {
    delete lookup;  // never queued: no notice will come
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const gaicb* const waiting[1] = {&lookup->request};
    ::gai_suspend(waiting, 1, &wait);  // wakes on completion, the limit or a signal
  }
  const int status = ::gai_error(&lookup->request);
  if (status == EAI_INPROGRESS) {
    // A lookup still queued is taken back, and then no notice comes; one already running
    // finishes on the resolver's thread and its notice frees the record.
    if (::gai_cancel(&lookup->request) == EAI_CANCELED) Drop(lookup);
    Drop(lookup);
    return std::nullopt;
  }
  std::optional<in_addr> found;
  if (status == 0) {
    for (const addrinfo* a = lookup->request.ar_result; a; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr) {
        found = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        break;
      }
    }
  }
  Drop(lookup);
  return found;
}

}  // namespace

std::string SourceAddress(std::string_view host, std::chrono::milliseconds limit) {
  if (host.empty() || host.find(':') != std::string_view::npos) return "";
  in_addr destination{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &destination) != 1) {
    auto resolved = Resolve(host, limit);
    if (!resolved) return "";
    destination = *resolved;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr = destination;
  std::string out;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
      local.sin_family == AF_INET) {
    char buffer[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, buffer, sizeof buffer)) out = buffer;
  }
  ::close(fd);
  return out;
}

}  // namespace platform
