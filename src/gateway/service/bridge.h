// The protocol converter's bridge between the SCADA master and the station gateway: in the
// converter role the gateway serves upstream what the master reads from the device, and relays
// upstream commands to the device through the master's link. The bridge keeps no state of its
// own; everything is read from the master at the time of the call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gateway/service/service.h"

namespace gateway::service {

// What the converter asks of the SCADA master; every method may be called from any thread.
class RemoteMaster {
 public:
  virtual ~RemoteMaster() = default;
  // The master section (routes, protocol).
  virtual ObjectPtr Config() = 0;
  virtual bool LinkOpen() = 0;
  // The display rows of the received values; throws the rows' error.
  virtual ListPtr Points() = 0;
  // Returns when no ask for all values is in flight, or after the limit.
  virtual bool WaitAsked(std::chrono::milliseconds limit) = 0;
  // Sends a device command; the reply. Throws when it cannot be sent or answered.
  virtual ObjectPtr Command(const ObjectPtr& command, const std::string& who) = 0;
  // Runs fn with a snapshot of the received values and the device record ([protocol, host,
  // port]; null before the first connection). fn only looks; it may keep a row, which is
  // never changed once merged.
  virtual void WithTable(
      const std::function<void(const Object& table, const ListPtr& device)>& fn) = 0;
};

// The RemoteMaster of a master service with these operations (the engine's Master).
template <class M>
class RemoteOf final : public RemoteMaster {
 public:
  explicit RemoteOf(M& master) : m_(master) {}
  ObjectPtr Config() override { return m_.Config(); }
  bool LinkOpen() override { return m_.LinkOpen(); }
  ListPtr Points() override { return m_.Points(); }
  bool WaitAsked(std::chrono::milliseconds limit) override { return m_.WaitAsked(limit); }
  ObjectPtr Command(const ObjectPtr& command, const std::string& who) override {
    return m_.Command(command, who);
  }
  void WithTable(
      const std::function<void(const Object& table, const ListPtr& device)>& fn) override {
    m_.WithTable(fn);
  }

 private:
  M& m_;
};

inline constexpr auto kConverterAskWait = std::chrono::seconds(60);
inline constexpr char kConverterSender[] = "SCADA via the converter";

// The Converter over a master. Thread-safe: it holds the master's table lock only for one
// lookup and shallow copy per sample.
class MasterConverter final : public Converter {
 public:
  explicit MasterConverter(std::unique_ptr<RemoteMaster> master) : m_(std::move(master)) {}

  // Refuses without a link; waits (at most 60 s) for an ask for all values in flight first.
  Mapped Points(const std::string& protocol) override;
  Sample SampleOf(const Object& point) override;
  std::pair<bool, std::string> Relay(const Object& point, bool on, bool allowed) override;
  // Empty without a link.
  ListPtr Table(const std::string& protocol) override;

 private:
  struct All {
    Mapped mapped;
    ListPtr master_points;
  };
  All Map(const std::string& protocol);

  std::unique_ptr<RemoteMaster> m_;
};

}  // namespace gateway::service
