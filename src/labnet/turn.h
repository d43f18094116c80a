// The lab-network service's turn as one request holds it. The service changes the cards one
// request at a time, so what a request does while holding the turn holds up every other caller,
// root among them; what only waits (ARP questions and probes) is done without it.
#pragma once

#include <functional>

namespace labnet {

class Turn {
 public:
  virtual ~Turn() = default;
  // Gives the turn up while `work` runs and waits for it again (root's requests first, the
  // others in the order they came), also when `work` throws. Meanwhile other requests may
  // change the cards, so what was read before is read again after.
  virtual void Away(const std::function<void()>& work) = 0;
  // Whether the client still waits for the reply: false once it has closed its connection.
  virtual bool Awaited() = 0;
};

// The turn of a caller that is alone, as in-process callers are: work runs in place and the
// caller always waits.
class OwnTurn final : public Turn {
 public:
  void Away(const std::function<void()>& work) override { work(); }
  bool Awaited() override { return true; }
};

}  // namespace labnet
