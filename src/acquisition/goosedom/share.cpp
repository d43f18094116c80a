/*
 * Picks the network adapter that GOOSE may leave the PC on and decides whether, and with what
 * message, it is shared there. PickUplink turns the adapter list and the network section into a
 * choice object, and Shares, Confirmed, Hold, Risk and Status read the guid, label or kind of such
 * an object. The state and message from Hold go into Status, where they override the engine's
 * snapshot. Nothing is kept between calls, so a changed network section takes effect when the
 * functions are called again.
 */
#include "acquisition/goosedom/share.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "acquisition/pyv/pyv.h"
#include "pycompat/utf8.h"

namespace acquisition::goosedom {

namespace pyv = acquisition::pyv;

namespace {

// Callers hand a null network or snapshot straight to this, so an absent section reads like one
// without the key.
Value Get(const Object* o, std::string_view key) { return pyv::GetOr(o, key); }

// The match is exact, case included, and a value that isn't a string equals no text. A goose_reach
// of "Outside" therefore doesn't share.
bool Eq(const Value& v, std::string_view text) {
  const std::string* s = v.GetString();
  return s && *s == text;
}

// The label is a value, not a text: an adapter with guid 7 and neither name nor description is
// labelled with the number 7. A missing kind becomes an empty string, and "connected" needs the
// exact status "Up".
ObjectPtr Choice(const Object& adapter, bool automatic, const char* why) {
  Value label = Get(&adapter, "name");
  if (!IsSet(label)) label = Get(&adapter, "description");
  if (!IsSet(label)) label = Get(&adapter, "guid");
  Value kind = adapter.Has("kind") ? Get(&adapter, "kind") : Value("");
  return pyv::O({"guid", Get(&adapter, "guid"), "label", label, "kind", kind, "connected",
                 pyv::Equal(Get(&adapter, "status"), Value("Up")), "auto", automatic, "why", why,
                 "reason", ""});
}

// Has the same keys as Choice, so callers can read either without a check. Its guid is unset,
// which makes Shares and Confirmed false.
ObjectPtr NoUplink(bool automatic, const char* why, const char* reason) {
  return pyv::O({"guid", "", "label", "", "kind", "", "connected", false, "auto", automatic,
                 "why", why, "reason", reason});
}

bool Cased(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED); }

// Characters that are passed over when looking for the neighbours of a capital sigma: the listed
// punctuation, such as the apostrophe, full stop and colon, plus marks, format characters and
// modifiers.
bool CaseIgnorable(UChar32 c) {
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  int8_t cat = u_charType(c);
  return cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR ||
         cat == U_MODIFIER_LETTER || cat == U_MODIFIER_SYMBOL;
}

// A sigma is final when a cased letter comes before it and none comes after it, ignorable
// characters aside. In "ΑΣ." the full stop is passed over and the text ends, so it is final; in
// "ΑΣΑ" the second alpha makes it a normal one. j must be the index of the sigma.
bool FinalSigma(const std::vector<UChar32>& cs, size_t j) {
  size_t i = j;
  for (;;) {
    // Reaching the start without a cased letter means the sigma stands alone or begins the word.
    // Testing before the decrement also keeps the unsigned index from wrapping.
    if (i == 0) return false;
    --i;
    // This test comes before the one for case because some characters, modifier letters among
    // them, are both; they must be passed over, not end the search.
    if (CaseIgnorable(cs[i])) continue;
    if (!Cased(cs[i])) return false;
    break;
  }
  for (size_t k = j + 1; k < cs.size(); ++k) {
    if (CaseIgnorable(cs[k])) continue;
    return !Cased(cs[k]);
  }
  return true;
}

// Entries that aren't objects and IEDs without a role don't count as real, and an empty list gives
// false.
bool HasRealIED(const List& ieds) {
  return std::any_of(ieds.begin(), ieds.end(), [](const Value& ied) {
    return ied.IsObject() && Eq(Get(ied.AsObject().get(), "role"), "real");
  });
}

std::string UplinkLabel(const Object& uplink) {
  Value label = Get(&uplink, "label");
  return IsSet(label) ? TextOf(label) : std::string("the network adapter");
}

}  // namespace

std::string PyLower(std::string_view text) {
  // Pure ASCII text needs no decoding and no sigma rule. The letters are mapped by hand, so the
  // result doesn't depend on the C locale.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The whole text is decoded before mapping because FinalSigma looks both ways from a position.
  // An undecodable byte becomes U+FFFD.
  std::vector<UChar32> cs;
  while (!text.empty()) {
    pycompat::Rune r = pycompat::DecodeRune(text);
    cs.push_back(static_cast<UChar32>(r.cp));
    text.remove_prefix(r.size);
  }
  std::string out;
  out.reserve(cs.size() * 2);
  for (size_t j = 0; j < cs.size(); ++j) {
    UChar32 c = cs[j];
    // This letter lowers to two code points, i and a combining dot, which u_tolower can't return
    // as its single result.
    if (c == 0x0130) {
      out += "i\xCC\x87";  // U+0069 U+0307
    } else if (c == 0x03A3) {
      pyjson::AppendUTF8(out, FinalSigma(cs, j) ? 0x03C2 : 0x03C3);
    } else {
      pyjson::AppendUTF8(out, static_cast<uint32_t>(u_tolower(c)));
    }
  }
  return out;
}

bool IsNpcapLoopback(const Value& adapter) {
  // The two words may stand in different fields and in either order. The space keeps the end of
  // the name from running into the description.
  std::string text = PyLower(StrOr(adapter, "name", "") + " " + StrOr(adapter, "description", ""));
  return text.find("npcap") != std::string::npos && text.find("loopback") != std::string::npos;
}

// Tries the hand-picked adapter, then the lab adapter, then the wired ones, and returns at the
// first that applies. DictKey makes equal numbers meet, so a stored 7.0 finds the adapter with
// guid 7. If two adapters share a guid, the later one is found.
ObjectPtr PickUplink(const List& adapters, const Object* network) {
  std::unordered_map<std::string, ObjectPtr> by_guid;
  for (const Value& a : adapters) {
    if (a.IsObject()) by_guid[DictKey(Get(a.AsObject().get(), "guid"))] = a.AsObject();
  }
  Value chosen = Get(network, "goose_uplink_guid");
  if (IsSet(chosen)) {
    auto it = by_guid.find(DictKey(chosen));
    if (it != by_guid.end()) return Choice(*it->second, false, "chosen");
    // A vanished choice doesn't fall back to another adapter, since GOOSE would then go out on a
    // network the user didn't pick.
    return NoUplink(false, "chosen",
                    "The adapter chosen under Advanced is not on this PC any more, so GOOSE stays "
                    "inside.");
  }
  Value lab = Get(network, "adapter_guid");
  if (!IsSet(lab)) lab = Value("");
  // Outside lab mode, or when the lab adapter isn't in the list, the search goes on to the wired
  // adapters.
  if (auto it = by_guid.find(DictKey(lab));
      it != by_guid.end() && Eq(Get(network, "mode"), "lab")) {
    return Choice(*it->second, true, "lab");
  }
  struct Wired {
    ObjectPtr adapter;
    bool default_route;
    std::string name;
  };
  std::vector<Wired> wired;
  for (const Value& a : adapters) {
    if (!a.IsObject()) continue;
    const Object* o = a.AsObject().get();
    // The loopback adapter can report itself as a connected ethernet adapter with a default route,
    // so it has to be excluded here or it could win the sort below.
    if (Eq(Get(o, "kind"), "ethernet") && Eq(Get(o, "status"), "Up") && !IsNpcapLoopback(a)) {
      wired.push_back({a.AsObject(), IsSet(Get(o, "default_route")), PyLower(StrOr(a, "name", ""))});
    }
  }
  // An adapter with a default route goes first, then the lower-cased name decides: "ethernet"
  // comes before "ethernet 2". Equal names keep their order in the list.
  std::stable_sort(wired.begin(), wired.end(), [](const Wired& x, const Wired& y) {
    if (x.default_route != y.default_route) return x.default_route;
    return x.name < y.name;
  });
  if (!wired.empty()) return Choice(*wired.front().adapter, true, "wired");
  return NoUplink(true, "",
                  "No connected wired network adapter was found, so GOOSE stays inside Trevalinor. "
                  "Plug in a network cable, or choose an adapter under Advanced.");
}

// Adapters that are down stay in the list, because PickUplink accepts a disconnected adapter that
// was chosen by hand.
std::vector<ObjectPtr> AdvancedChoices(const List& adapters) {
  std::vector<ObjectPtr> out;
  for (const Value& a : adapters) {
    if (!a.IsObject()) continue;
    Value kind = Get(a.AsObject().get(), "kind");
    if (IsNpcapLoopback(a) || Eq(kind, "bluetooth") || Eq(kind, "vpn")) continue;
    ObjectPtr c = Choice(*a.AsObject(), false, "chosen");
    // Choice has built a new object, so adding the warning leaves the adapter list unchanged.
    c->Set("warning", Eq(kind, "wifi")
                          ? "Wi-Fi usually drops GOOSE from simulated IEDs; use a cable when you can."
                          : "");
    out.push_back(std::move(c));
  }
  return out;
}

// The default covers a missing section or key. A stored null is turned into text instead and gives
// "None", which isn't "outside" either.
std::string Reach(const Object* network) {
  if (!network || !network->Has("goose_reach")) return "inside";
  return TextOf(*network->Find("goose_reach"));
}

bool Shares(const Object* network, const Object& uplink) {
  return Reach(network) == "outside" && IsSet(Get(&uplink, "guid"));
}

// A confirmation belongs to one adapter: after confirming {G}, switching the uplink to {H} asks
// again. An unset guid can't be confirmed.
bool Confirmed(const Object* network, const Object& uplink) {
  Value guid = Get(&uplink, "guid");
  return IsSet(guid) && pyv::Equal(Get(network, "goose_share_guid"), guid);
}

// The order decides which message wins. Without sharing there is nothing to hold back, and a
// missing capture library is reported before the confirmation, which would be of no use until it
// is installed.
StateMessage Hold(const Object* network, const Object& uplink, bool npcap_installed,
                  const List& ieds) {
  if (!Shares(network, uplink)) return {"", ""};
  if (!npcap_installed) return {"share_held", "libpcap isn't installed, so GOOSE can't leave this PC."};
  if (HasRealIED(ieds) && !Confirmed(network, uplink)) {
    return {"confirm", "This project has real IEDs. Confirm before Trevalinor sends GOOSE next to "
                       "them on " + UplinkLabel(uplink) + "."};
  }
  return {"", ""};
}

ObjectPtr Risk(const Object& uplink, const List& ieds, bool heard_real) {
  auto reasons = std::make_shared<List>();
  if (HasRealIED(ieds)) {
    reasons->push_back(
        "This project has real IEDs; a real IED may act on the GOOSE or already send the same "
        "GOOSE.");
  }
  if (heard_real) reasons->push_back("GOOSE from real devices is being received on this adapter.");
  // The level is fixed before the Wi-Fi reason is added, so Wi-Fi alone gives a reason but leaves
  // the level at "warning".
  const char* level = reasons->empty() ? "warning" : "high";
  if (Eq(Get(&uplink, "kind"), "wifi")) {
    reasons->push_back("Wi-Fi usually drops GOOSE from simulated IEDs.");
  }
  return pyv::O({"level", level, "reasons", reasons});
}

StateMessage Status(const Object& uplink, const std::string& hold_state,
                    const std::string& hold_message, const Object* snapshot) {
  // A hold wins over the snapshot, even one that still says "sharing".
  if (!hold_state.empty()) return {hold_state, hold_message};
  std::string label = UplinkLabel(uplink);
  Value share = pyv::GetOr(snapshot, "share", Value("off"));
  // The engine's real_hold is shown under the same "confirm" state that Hold uses, with a sentence
  // about the device that was heard.
  if (Eq(share, "real_hold")) {
    return {"confirm", "A real device is sending GOOSE on " + label +
                           ". Confirm before Trevalinor sends GOOSE next to it."};
  }
  if (Eq(share, "sharing")) return {"sharing", "GOOSE is shared on " + label + ". Protection is on."};
  if (Eq(share, "checking")) {
    return {"checking", "Checking " + label + " for real devices before sending GOOSE\u2026"};
  }
  // Reached when the share state is none of those above, as with "off" or no snapshot. Any uplink
  // state other than "open" ends in "inside".
  if (Eq(Get(snapshot, "uplink"), "open")) {
    return {"listening", "GOOSE stays inside Trevalinor. Real GOOSE on " + label +
                             " is heard. Nothing is sent."};
  }
  return {"inside", "GOOSE stays inside Trevalinor. Nothing is sent to the network."};
}

}  // namespace acquisition::goosedom
