// Where GOOSE frames go: one complete Ethernet frame (no frame check sequence) per Send.
//
// A publisher holds its transport and calls it from whichever thread publishes, one frame at a
// time; a transport that several publishers share must take concurrent Sends itself. Send must
// not call Publish, Tick, Enable or Disable of the publisher it sends for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "goose/frame.h"

namespace capture {
class Handle;
}

namespace goose {

class Transport {
 public:
  virtual ~Transport() = default;
  // The address frames leave from, when the transport knows it. A publisher whose control block
  // names no source address writes this one into its frames (all zeros when there is none).
  virtual std::optional<MacAddress> SourceAddress() const = 0;
  // Hands one frame on. False when it was dropped; the caller carries on either way.
  virtual bool Send(std::span<const uint8_t> frame) = 0;
};

// Opens a transport for one control block on an interface text, or returns nullptr when it
// cannot (the control block then cannot publish). `destination` is the block's destination
// address.
using TransportFactory = std::function<std::unique_ptr<Transport>(const std::string& interface,
                                                                  const MacAddress& destination)>;

class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends through a live packet-capture handle on a named adapter ("eth0", "lo").
class PcapTransport final : public Transport {
 public:
  // Opens `adapter` through the capture layer with a 65536-octet snapshot length, promiscuous,
  // in immediate mode, and reads its hardware address. Throws TransportError with the capture
  // library's text (also when the library is missing).
  static std::unique_ptr<PcapTransport> Open(const std::string& adapter);
  ~PcapTransport() override;

  std::optional<MacAddress> SourceAddress() const override { return address_; }
  // A failed send is dropped; the capture library's error text is kept in last_error().
  bool Send(std::span<const uint8_t> frame) override;
  std::string last_error() const;

 private:
  PcapTransport(std::unique_ptr<capture::Handle> handle, std::optional<MacAddress> address);

  std::unique_ptr<capture::Handle> handle_;
  std::optional<MacAddress> address_;
  mutable std::mutex mutex_;
  std::string last_error_;
};

// The hardware address of a named adapter, or nullopt when it has none or does not exist.
std::optional<MacAddress> AdapterAddress(const std::string& adapter);

// Keeps every frame in memory, for tests and for in-process receivers. Thread-safe.
class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::optional<MacAddress> address = std::nullopt) : address_(address) {}

  std::optional<MacAddress> SourceAddress() const override { return address_; }
  // Keeps a copy; false (and nothing kept) while set_dropping(true).
  bool Send(std::span<const uint8_t> frame) override;

  void set_dropping(bool dropping);
  std::vector<std::vector<uint8_t>> frames() const;
  // The frames so far, leaving none.
  std::vector<std::vector<uint8_t>> Take();
  size_t size() const;

 private:
  std::optional<MacAddress> address_;
  mutable std::mutex mutex_;
  bool dropping_ = false;
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace goose
