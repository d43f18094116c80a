// A GOOSE receiver without a network of its own: the caller hands it frames one at a time and
// it decodes each, gives it to the first subscriber whose gocbRef matches (in the order they
// were added) or else to the observer, and judges the message's validity for that subscriber.
//
// Validity: the dataset values decode and have the structure learned from the subscriber's
// first message of the same confRev (a new confRev starts a new structure), and the message is
// no repetition (the same stNum with a sqNum that did not increase). A subscriber's APPID and
// destination are kept for the record; they never keep a frame with its gocbRef from it.
//
// Frames that are not GOOSE (too short, another EtherType, a length that does not fit, no
// goosePdu or no gocbRef) are dropped silently. Listeners run inside Handle, on the caller's
// thread. Not thread-safe: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "goose/frame.h"
#include "mms/value.h"

namespace goose {

// One frame as a listener sees it. `frame.pdu.all_data` is empty when the values did not
// decode (then `frame.pdu.data_error` says why).
struct Received {
  const Frame& frame;
  bool valid = false;
};

class Receiver {
 public:
  using Listener = std::function<void(const Received& received)>;
  using SubscriberId = size_t;

  // Adds a subscriber after the ones added before; returns its id.
  SubscriberId Subscribe(std::string gocb_ref, uint16_t app_id, const MacAddress& destination,
                         Listener listener);
  // Removes a subscriber; an unknown id is ignored.
  void Unsubscribe(SubscriberId id);
  // The listener of every frame that no subscriber takes (validity is always false there: it
  // has no history to judge by). Empty: such frames are dropped.
  void SetObserver(Listener listener);

  size_t subscriber_count() const { return subscribers_.size(); }

  // Decodes and dispatches one frame; returns whether a listener took it.
  bool Handle(std::span<const uint8_t> frame);

 private:
  struct Subscriber {
    SubscriberId id = 0;
    std::string gocb_ref;
    uint16_t app_id = 0;
    MacAddress destination{};
    Listener listener;
    bool seen = false;
    uint32_t st_num = 0;
    uint32_t sq_num = 0;
    std::optional<uint32_t> learned_conf_rev;
    std::vector<mms::Value> structure;
  };

  static bool Judge(Subscriber& subscriber, const Frame& frame);

  std::vector<Subscriber> subscribers_;
  SubscriberId next_id_ = 1;
  Listener observer_;
};

}  // namespace goose
