#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "apperr/error.h"
#include "goosemsg/goosemsg.h"

namespace goosemsg {

namespace {

[[noreturn]] void Refuse(std::string message) { throw apperr::New(std::move(message)); }

bool IsSwitchKind(std::string_view kind) { return kind == "CB" || kind == "DS" || kind == "ES"; }

// A leaf reference as messages write it: the part after the first slash.
std::string ShortRef(std::string_view ref) {
  size_t slash = ref.find('/');
  return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

const Leaf& MemberLeaf(const Block& block, std::string_view ref) {
  const Leaf* leaf = block.FindLeaf(ref);
  if (leaf == nullptr) {
    Refuse(ShortRef(ref) + " is not part of the GOOSE message " + block.name +
           ". Choose a value from that message");
  }
  return *leaf;
}

// The leaf must be in the block, of the wanted class when one is given, and changeable.
void CheckLeaf(const Block& block, std::string_view ref, std::string_view wanted_class,
               std::string_view wanted_words) {
  const Leaf& leaf = MemberLeaf(block, ref);
  std::string_view value_class = ValueClass(leaf.kind);
  if (!wanted_class.empty() && value_class != wanted_class) {
    Refuse(ShortRef(ref) + " is " + leaf.kind + "; it must be " + std::string(wanted_words) +
           ". Choose another value");
  }
  if (value_class.empty()) {
    Refuse(ShortRef(ref) + " (" + leaf.kind + ") cannot be sent from the drawing. Choose an " +
           "on/off value, a position or a number of the message");
  }
  if (!leaf.writable || leaf.fc == "CF") {
    Refuse(ShortRef(ref) + " is read-only in the simulated IED, so it cannot be changed. " +
           "Choose another value");
  }
}

const std::string& TextAt(const pyjson::Object& o, std::string_view key) {
  static const std::string kEmpty;
  const pyjson::Value* v = o.Find(key);
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : kEmpty;
}

}  // namespace

void Link::Check(std::string_view kind, const Catalog& publisher) const {
  const Block* block = publisher.FindBlock(gocb_ref);
  if (block == nullptr) {
    Refuse(publisher.name + " does not send the GOOSE message " + gocb_ref +
           ". Choose one of the messages it sends, or import its file again");
  }
  if (mode == "contacts") {
    if (!IsSwitchKind(kind)) {
      Refuse(
          "Only a breaker, disconnector or earth switch sends open and closed as two values. "
          "Choose one value instead");
    }
    if (!one.empty() || open.empty() || closed.empty()) {
      Refuse("Choose the open value and the closed value this switch sends");
    }
    if (open == closed) Refuse("Open and closed must be two different values of the message");
    CheckLeaf(*block, open, "onoff", "an on/off (BOOLEAN) value");
    CheckLeaf(*block, closed, "onoff", "an on/off (BOOLEAN) value");
    return;
  }
  if (one.empty() || !open.empty() || !closed.empty()) {
    Refuse("Choose the one value this equipment sends");
  }
  const Leaf& leaf = MemberLeaf(*block, one);
  if (IsSwitchKind(kind) && ValueClass(leaf.kind) == "number") {
    Refuse(ShortRef(one) + " is a number, but a switch sends a position (Dbpos) or one on/off " +
           "value (BOOLEAN). Choose another value of the message");
  }
  CheckLeaf(*block, one, "", "");
}

std::vector<Write> Link::Plan(std::string_view kind, const Block& block, std::string_view action,
                              const pyjson::Value& value) const {
  if (mode == "contacts") {
    if (action == "open") return {{open, true}, {closed, false}};
    if (action == "closed") return {{open, false}, {closed, true}};
    Refuse("This switch sends Open or Closed.");
  }
  const Leaf& leaf = MemberLeaf(block, one);
  const std::string_view value_class = ValueClass(leaf.kind);
  if (value_class == "onoff") {
    if (IsSwitchKind(kind)) {
      if (action == "open") return {{leaf.ref, false}};
      if (action == "closed") return {{leaf.ref, true}};
      Refuse("This switch sends Open or Closed.");
    }
    if (action == "on") return {{leaf.ref, true}};
    if (action == "off") return {{leaf.ref, false}};
    Refuse(ShortRef(leaf.ref) + " is an on/off value: send On or Off.");
  }
  if (value_class == "position") {
    if (action == "open") return {{leaf.ref, int64_t{1}}};
    if (action == "closed") return {{leaf.ref, int64_t{2}}};
    Refuse(ShortRef(leaf.ref) + " is a position: send Open or Closed.");
  }
  if (action == "value") return {{leaf.ref, WireValue(leaf, value)}};
  Refuse(ShortRef(leaf.ref) + " is a number: type a number and press Send.");
}

std::vector<Write> PlanValue(const Block& block, std::string_view ref, const pyjson::Value& value) {
  CheckLeaf(block, ref, "", "");
  return {{std::string(ref), WireValue(*block.FindLeaf(ref), value)}};
}

pyjson::Value WireValue(const Leaf& leaf, const pyjson::Value& value) {
  const std::string short_ref = ShortRef(leaf.ref);
  const std::string_view value_class = ValueClass(leaf.kind);
  if (value_class == "onoff") {
    if (value.IsBool()) return value;
    Refuse(short_ref + " is an on/off value: send ON or OFF (true or false).");
  }
  if (value_class == "position") {
    std::optional<int64_t> position;
    if (const int64_t* i = value.GetInt()) {
      position = *i;
    } else if (const double* f = value.GetFloat();
               f && std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) < 1e15) {
      position = static_cast<int64_t>(*f);
    }
    if (position && *position >= 0 && *position <= 3) return *position;
    Refuse(short_ref + " is a position: send 0 (intermediate), 1 (open), 2 (closed) or 3 (bad).");
  }
  if (value_class == "number") {
    double number;
    if (const int64_t* i = value.GetInt()) {
      number = static_cast<double>(*i);
    } else if (const double* f = value.GetFloat()) {
      number = *f;
    } else {
      Refuse(short_ref + " is a number: enter a number.");
    }
    if (!std::isfinite(number)) Refuse(short_ref + " is a number: enter a number.");
    if (!leaf.kind.starts_with("INT")) return number;
    const double whole = std::round(number);  // halves away from zero
    if (std::fabs(number - whole) > 1e-6 * std::max(1.0, std::fabs(number))) {
      Refuse(short_ref + " holds whole numbers only. Enter a whole number.");
    }
    // A whole number beyond 64 bits has no value to write.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
      Refuse(short_ref + " is a number: enter a number.");
    }
    return static_cast<int64_t>(whole);
  }
  Refuse(short_ref + " (" + leaf.kind + ") cannot be changed from here. Choose an on/off value, " +
         "a position or a number.");
}

std::string Refusal(const pyjson::Object& ied, bool running) {
  const std::string& name = TextAt(ied, "name");
  const pyjson::Value* role_value = ied.Find("role");
  const std::string* role_text = role_value ? role_value->GetString() : nullptr;
  const std::string role = role_text ? *role_text : "simulated";
  if (role == "off") {
    return name + " is skipped in this project's run. Set it to 'Simulate' to send its GOOSE.";
  }
  if (role == "real") {
    return name + " is a real device. Trevalinor only watches its GOOSE and never sends for it.";
  }
  const pyjson::Value* publish = ied.Find("goose_publish");
  if (publish && publish->IsBool() && !publish->AsBool()) {
    return name + " does not send GOOSE: 'Send its GOOSE messages' is off in Devices. Switch it "
                  "on, then Run again.";
  }
  if (running) return "";
  return name + " is not running. Run this IED first.";
}

std::optional<Link> ParseLink(const pyjson::Value& value) {
  const pyjson::Object* o = value.GetObject();
  if (o == nullptr) return std::nullopt;
  return Link{TextAt(*o, "ied_id"), TextAt(*o, "gocb_ref"), TextAt(*o, "mode"),
              TextAt(*o, "one"),    TextAt(*o, "open"),     TextAt(*o, "closed")};
}

}  // namespace goosemsg
