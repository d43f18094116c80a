// `operate`: one complete control of one object (connect or reuse, read the model, select when
// the model asks for it, operate, wait for the termination of the enhanced models), answered
// with one control result that says how far the command got.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "iec61850/client/connection.h"
#include "tavrin_control/control_support.h"

namespace tavrin_control {

// The operate connections by connection key; main thread only.
class OperateConnections {
 public:
  ~OperateConnections() { CloseAll(); }

  // The cached connection of the key when it is still connected, else a new one (5 s to
  // connect, 10 s a request, bound to `local`). Throws the connect failure; a failed connect
  // leaves the cache as it was, except that a dead entry is gone.
  iec61850::client::IedConnection& Connection(const std::string& ip, int64_t port,
                                              const std::string& local);
  void Drop(const std::string& ip, int64_t port, const std::string& local);
  void CloseAll();

 private:
  std::map<std::string, std::unique_ptr<iec61850::client::IedConnection>> connections_;
};

// Carries out the `operate` request. No command write starts at or after `deadline` (such a
// step is refused with a time-out), and a termination wait ends there too. Throws for a
// request that cannot be carried out: arguments, the connection, no control object, a value the
// control cannot take. Every argument the command uses is read before its first write.
nlohmann::json OperateControl(OperateConnections& connections, const nlohmann::json& request,
                              Clock::time_point deadline);

// The control value of `operate` for a control whose ctlVal has `type`: a Boolean control takes
// a Boolean or a number (not 0 is true); an integer control a Boolean (1/0) or a number cut to
// its whole part, refused outside 32 bits ("The number is too large for this control").
mms::Value OperateValue(std::optional<mms::Type> type, const nlohmann::json& value);

}  // namespace tavrin_control
