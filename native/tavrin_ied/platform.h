// The worker's platform layer under the IEC 61850 server: per-thread wait modes with a waiter
// that sleeps until a socket is readable, another thread wakes it or an absolute deadline in
// nanoseconds passes; the hook that runs after every Ethernet frame; and the Ethernet senders of
// GOOSE, among them the "udp:PORT:MAC" pseudo interface of the software GOOSE bus.
//
// Diagnostics of this layer go to standard output, which the worker has pointed at standard
// error, so they reach the main program as diagnostic lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "goose/frame.h"
#include "goose/transport.h"
#include "netio/handle_set.h"

namespace tavrin_ied {

// --- waiting ---

// A wake event that other threads set, for the thread that waits with it. The deadline wait is
// exact to the nanosecond (ppoll), so the system never needs a coarser timer raised.
class SocketWaiter {
 public:
  // nullptr when the wake event cannot be made.
  static std::unique_ptr<SocketWaiter> Create();

  // Always true here: the wait below sleeps to the nanosecond.
  bool has_high_resolution_timer() const { return true; }
  // Ends the current (or the next) wait early; any thread. Several wakes count as one.
  void Wake() { wake_.Wake(); }

  // Waits until a descriptor of `set` is readable, Wake is called or the wall clock reaches
  // `deadline_ns` (nanoseconds since the Unix epoch). Returns the number of readable
  // descriptors, 0 at the deadline (also one already passed) or after a wake, -1 for an empty
  // set or an error (after a failed wait it has slept 1 ms, so a caller never spins).
  int WaitUntil(netio::HandleSet& set, uint64_t deadline_ns);

 private:
  SocketWaiter() = default;
  netio::Wakeup wake_;
};

// How WaitReady waits on the calling thread.
enum class WaitMode : int {
  kSelect = 0,    // a plain wait with the caller's time-out
  kDeadline = 1,  // the thread's waiter until the thread's deadline
  kPoll = 2,      // never blocks
};

// The calling thread's mode; each thread starts in kSelect.
void SetDeadlineWaitMode(SocketWaiter* waiter, uint64_t deadline_ns);
void SetPollWaitMode();
void ClearWaitMode();
WaitMode CurrentWaitMode();

// Waits on `set` by the calling thread's mode: poll tests readiness without waiting; deadline
// (with a waiter) waits with SocketWaiter::WaitUntil and ignores `timeout_ms`; select, or
// deadline without a waiter, waits at most `timeout_ms`. Returns the readable count, 0 on time-out
// or wake, -1 on error or for an empty set.
int WaitReady(netio::HandleSet& set, int timeout_ms);

// --- the send hook and the backlog flag ---

// Runs after every Ethernet frame that a transport of OpenEthernetTransport sent (or failed to
// send), on the sending thread. Empty removes it. Setting waits for a running call to end.
void SetSendHook(std::function<void()> hook);

// Whether a TCP send took fewer bytes than it was given since the last call; clears the flag.
bool TakeSendBacklogFlag();

// --- Ethernet senders ---

struct UdpInterface {
  uint16_t port = 0;
  goose::MacAddress mac{};
};

// "udp:" + a decimal port 1..65535 + ":" + exactly 12 hexadecimal digits (either case), the
// source MAC address; nullopt for any other text.
std::optional<UdpInterface> ParseUdpInterface(std::string_view text);

// Sends every frame unchanged as one UDP datagram from 127.0.0.1 (a port the system picks) to
// 127.0.0.1 and the bus port. A bus port that nobody serves loses the datagrams and disturbs
// nothing; a send that cannot be made at once is dropped rather than waited for.
class GooseUdpTransport final : public goose::Transport {
 public:
  // nullptr when the text is not a "udp:" interface or the socket cannot be made.
  static std::unique_ptr<GooseUdpTransport> Open(std::string_view interface);
  ~GooseUdpTransport() override;
  GooseUdpTransport(const GooseUdpTransport&) = delete;
  GooseUdpTransport& operator=(const GooseUdpTransport&) = delete;

  // The MAC address of the interface text.
  std::optional<goose::MacAddress> SourceAddress() const override { return mac_; }
  bool Send(std::span<const uint8_t> frame) override;

  uint16_t destination_port() const { return port_; }
  uint16_t local_port() const;

 private:
  GooseUdpTransport(int fd, uint16_t port, goose::MacAddress mac)
      : fd_(fd), port_(port), mac_(mac) {}
  int fd_;
  uint16_t port_;
  goose::MacAddress mac_;
};

// The sender for an interface text: a "udp:" text gives a GooseUdpTransport (only with a
// destination address; nullptr without one), any other text is a decimal adapter number (empty
// counts as 0) for packet capture on the adapter at that position of the capture library's list.
// Every frame sent through the result runs the send hook. nullptr when nothing can be opened
// (with a diagnostic for the adapter cases).
std::unique_ptr<goose::Transport> OpenEthernetTransport(const std::string& interface,
                                                        const goose::MacAddress* destination);

// The source MAC address of an interface text: the address of a "udp:" text (six zero bytes when
// it does not parse), or the hardware address of the numbered adapter; nullopt when there is no
// such adapter or the text is not a number (with a diagnostic).
std::optional<goose::MacAddress> InterfaceMacAddress(const std::string& interface);

// --- memory ---

// Gives the heap's free pages back to the system, so that what a large request needed for a
// moment (the model file, the start request) does not stay resident for the worker's life.
void ReleaseFreeMemory();

}  // namespace tavrin_ied
