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

std::optional<Link> ParseLink(const pyjson::Value& value) {
  const pyjson::Object* o = value.GetObject();
  if (o == nullptr) return std::nullopt;
  return Link{TextAt(*o, "ied_id"), TextAt(*o, "gocb_ref"), TextAt(*o, "mode"),
              TextAt(*o, "one"),    TextAt(*o, "open"),     TextAt(*o, "closed")};
}

}  // namespace goosemsg
