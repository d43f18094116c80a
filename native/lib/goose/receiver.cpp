#include "goose/receiver.h"

#include <algorithm>

namespace goose {

Receiver::SubscriberId Receiver::Subscribe(std::string gocb_ref, uint16_t app_id,
                                           const MacAddress& destination, Listener listener) {
  const SubscriberId id = next_id_++;
  Subscriber subscriber;
  subscriber.id = id;
  subscriber.gocb_ref = std::move(gocb_ref);
  subscriber.app_id = app_id;
  subscriber.destination = destination;
  subscriber.listener = std::move(listener);
  subscribers_.push_back(std::move(subscriber));
  return id;
}

void Receiver::Unsubscribe(SubscriberId id) {
  std::erase_if(subscribers_, [id](const Subscriber& s) { return s.id == id; });
}

void Receiver::SetObserver(Listener listener) { observer_ = std::move(listener); }

bool Receiver::Judge(Subscriber& subscriber, const Frame& frame) {
  const Pdu& pdu = frame.pdu;
  bool valid = !pdu.data_error.has_value();
  if (valid) {
    if (subscriber.learned_conf_rev != pdu.conf_rev) {
      subscriber.learned_conf_rev = pdu.conf_rev;
      subscriber.structure = pdu.all_data;
    } else {
      valid = subscriber.structure.size() == pdu.all_data.size() &&
              std::equal(pdu.all_data.begin(), pdu.all_data.end(), subscriber.structure.begin(),
                         [](const mms::Value& a, const mms::Value& b) { return SameType(a, b); });
    }
  }
  if (subscriber.seen && pdu.st_num == subscriber.st_num && pdu.sq_num <= subscriber.sq_num) {
    valid = false;
  }
  subscriber.seen = true;
  subscriber.st_num = pdu.st_num;
  subscriber.sq_num = pdu.sq_num;
  return valid;
}

bool Receiver::Handle(std::span<const uint8_t> bytes) {
  Frame frame;
  try {
    frame = DecodeFrame(bytes, DecodeOptions{.keep_bad_data = true});
  } catch (const DecodeError&) {
    return false;
  }
  if (frame.pdu.gocb_ref.empty()) return false;
  for (Subscriber& subscriber : subscribers_) {
    if (subscriber.gocb_ref != frame.pdu.gocb_ref) continue;
    const bool valid = Judge(subscriber, frame);
    // A copy: the listener may not outlive a change of the table, but it may change it.
    const Listener listener = subscriber.listener;
    if (listener) listener(Received{frame, valid});
    return true;
  }
  if (!observer_) return false;
  observer_(Received{frame, false});
  return true;
}

}  // namespace goose
