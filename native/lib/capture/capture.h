// Packet capture through libpcap, loaded at run time: no program links the library, so every
// worker starts and serves without it and only the capture features fail.
//
// The library is loaded once per process, at the first call that needs it; the outcome (the
// function table or the load error) stays for the life of the process. Handles are used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace capture {

enum class ErrorKind {
  kNotInstalled,  // the library cannot be loaded
  kTooOld,        // a function is missing from it
  kPermission,    // the process lacks the right to capture on the device
  kOpen,          // creating or activating the handle failed
  kFilter,        // the filter does not compile
  kApplyFilter,   // the compiled filter cannot be set
  kNonBlocking,   // the handle cannot be made non-blocking
  kNoDescriptor,  // the handle has no descriptor to wait on
  kDirection,     // the capture direction cannot be set
  kReceive,       // receiving failed
  kSend,          // sending failed
};

// what() is the library's own text, except kNotInstalled ("libpcap is not installed: " and the
// loader's text) and kTooOld ("libpcap is too old: NAME is missing").
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Loads the library (once); throws Error(kNotInstalled or kTooOld) on the first and every later
// call when it cannot be used.
void Load();

// The library's version text ("libpcap version 1.10.3 ..."). Throws as Load.
std::string Version();

struct Device {
  std::string name;         // "eth0", "lo"
  std::string description;  // may be empty
  bool loopback = false;
};

// The capture devices that are network interfaces (lo included; pseudo devices such as "any",
// nflog or usbmon are left out). Throws as Load, and Error(kOpen) when listing fails.
std::vector<Device> Devices();

enum class Direction { kIn, kOut, kInOut };

struct OpenOptions {
  int snapshot_length = 65536;
  bool promiscuous = true;
  bool immediate = true;
  int buffer_size = 0;  // bytes of the kernel's capture buffer; the library's default when 0
  std::optional<Direction> direction;  // left as the library's default when absent
  std::string filter;                  // compiled with an unknown net mask; none when empty
  bool non_blocking = true;
};

class Handle {
 public:
  // Creates and activates a handle on `device` with the options. Throws Error of the stage that
  // failed: kPermission when activation lacks the right, kOpen for any other creation or
  // activation failure, kFilter, kApplyFilter, kDirection, kNonBlocking.
  static std::unique_ptr<Handle> Open(const std::string& device, const OpenOptions& options);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The descriptor that becomes readable when frames wait; -1 when the handle has none.
  int fd() const;
  // The next received frame into `frame`; false when none waits (a frame of captured length 0
  // counts as none). Throws Error(kReceive) with the library's text.
  bool Next(std::vector<uint8_t>& frame);
  // Sends one frame unchanged; throws Error(kSend) with the library's text.
  void Send(std::span<const uint8_t> frame);
  // The library's last error text for the handle ("the adapter is closed" once closed).
  std::string LastError() const;
  // Releases the handle; later calls do nothing.
  void Close();

 private:
  explicit Handle(void* pcap) : pcap_(pcap) {}
  void* pcap_;
};

}  // namespace capture
