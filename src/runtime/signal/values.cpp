/*
 * Checks a value against its signal and builds the set of updates that publishes it. MakeSample
 * runs Validate first, then the Enum and VisString checks, which rely on the validated form, and
 * finally adds updates for the quality and timestamp companions. FindCompanions locates those two
 * by climbing the signal's reference. A Companions holds plain pointers to the signals that the
 * lookup hands out, so those must outlive it and any Sample that carries it.
 */
#include <fmt/format.h>

#include <string>

#include "apperr/error.h"
#include "pycompat/unicode.h"
#include "pycompat/utf8.h"
#include "runtime/pyval/pyval.h"
#include "runtime/signal/signal.h"
#include "scl/value/value.h"

namespace runtime::signal {
namespace {

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

// One character in double quotes, escaped where it is not printable, as a developer reads it
// in a message ("\t", "\x01", "\u0085"); bytes are its UTF-8 form in the text.
std::string QuoteChar(char32_t c, std::string_view bytes) {
  switch (c) {
    case '\a':
      return R"("\a")";
    case '\b':
      return R"("\b")";
    case '\f':
      return R"("\f")";
    case '\n':
      return R"("\n")";
    case '\r':
      return R"("\r")";
    case '\t':
      return R"("\t")";
    case '\v':
      return R"("\v")";
    case '"':
      return R"("\"")";
    case '\\':
      return R"("\\")";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("\"\\x{:02x}\"", static_cast<unsigned>(c));
  // A printable character as it is written (an undecodable byte reads as U+FFFD).
  if (c < 0x80 || pycompat::IsPrintable(c)) {
    // For an undecodable byte the replacement character is written out, since copying the raw byte
    // would make the message invalid UTF-8.
    return "\"" + std::string(c == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : bytes) + "\"";
  }
  if (c < 0x10000) return fmt::format("\"\\u{:04x}\"", static_cast<unsigned>(c));
  return fmt::format("\"\\U{:08x}\"", static_cast<unsigned>(c));
}

// Collects the choices while it searches, so the list is complete exactly when no choice matched.
// An Enum signal without known choices accepts any value that passed Validate.
void CheckEnum(const pyjson::Value& v, const Signal& signal) {
  if (signal.kind != "Enum" || signal.enums.empty()) return;
  // Validate let only integers of the Enum range through, which all fit 64 bits.
  const int64_t ord = v.AsInt();
  std::string choices;
  for (const EnumChoice& c : signal.enums) {
    if (c.ord == ord) return;
    if (!choices.empty()) choices += ", ";
    choices += fmt::format("{} ({})", c.ord, c.label);
  }
  Refuse(fmt::format("{} is not a choice of {}. Use one of: {}", ord, signal.ref, choices));
}

// Stops at the first character outside 0x20 to 0x7E and names only that one. Text of other string
// kinds is not restricted here.
void CheckVisible(const pyjson::Value& v, const Signal& signal) {
  const std::string* text = v.GetString();
  if (text == nullptr || !signal.kind.starts_with("VisString")) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    pycompat::Rune r = pycompat::DecodeRune(rest);
    if (r.cp < 0x20 || r.cp > 0x7E) {
      Refuse(
          "VisString text takes plain ASCII characters only (letters, digits, space and ! to ~); "
          "remove " +
          QuoteChar(r.cp, rest.substr(0, r.size)));
    }
    rest.remove_prefix(r.size);
  }
}

}  // namespace

pyjson::Value Validate(std::string_view kind, const pyjson::Value& value) {
  const size_t at = kind.rfind("String");
  if (at != std::string_view::npos) {
    // The byte limit must read as a decimal integer; scl::value then applies it.
    const std::string limit(kind.substr(at + 6));
    try {
      // Only the success of the conversion matters; the number is dropped. For "VisString255" the
      // text checked is "255".
      pyval::ToInt(pyjson::Value(limit));
    } catch (const pyval::ConvError& e) {
      Refuse(e.Message());
    }
  }
  return scl::value::ValidateKind(kind, value);
}

// A lone companion comes first and missing ones are null, so callers must test each entry.
std::array<const Signal*, 2> Companions::InOrder() const {
  if (t_first) return {t, q};
  if (q == nullptr) return {t, nullptr};
  return {q, t};
}

Signal Signal::Owning(std::string_view ref, std::string_view kind, std::string_view fc,
                      bool writable, std::string_view quality_ref, std::string_view timestamp_ref,
                      std::vector<EnumChoice> enums) {
  struct Held {
    std::string ref, kind, fc, quality_ref, timestamp_ref;
    std::vector<EnumChoice> enums;
  };
  // Copies the texts and choices into one shared block before the signal's fields are set from it,
  // so the caller's arguments may go away afterwards.
  auto held = std::make_shared<Held>(Held{std::string(ref), std::string(kind), std::string(fc),
                                          std::string(quality_ref), std::string(timestamp_ref),
                                          std::move(enums)});
  Signal s;
  s.ref = held->ref;
  s.kind = held->kind;
  s.fc = held->fc;
  s.writable = writable;
  s.quality_ref = held->quality_ref;
  s.timestamp_ref = held->timestamp_ref;
  s.enums = held->enums;
  // Must come last: the move empties held, which the assignments above read through. From here on
  // the signal keeps the block alive.
  s.keep = std::move(held);
  return s;
}

std::vector<std::string> Companions::Refs() const {
  std::vector<std::string> refs;
  for (const Signal* s : InOrder()) {
    if (s != nullptr) refs.emplace_back(s->ref);
  }
  return refs;
}

// Drops the last part of the reference, then tries ".q" and ".t" at each level while a dot
// remains. "LN.A.mag.f" tries LN.A.mag.q, LN.A.mag.t, LN.A.q and LN.A.t, then stops at "LN". The
// nearest match wins, and it must have the expected kind and the signal's own fc.
Companions FindCompanions(const Lookup& lookup, const Signal& signal) {
  Companions out;
  std::string p(signal.ref);
  if (size_t dot = p.rfind('.'); dot != std::string::npos) p.resize(dot);
  auto take = [&](const char* suffix, const char* kind, const Signal*& into) {
    if (into != nullptr) return false;
    auto [found, ok] = lookup(p + suffix);
    if (!ok || found.kind != kind || found.fc != signal.fc) return false;
    into = &found;
    return true;
  };
  while (p.find('.') != std::string::npos) {
    take(".q", "Quality", out.q);
    // Quality is tried first at each level, so this holds only when the timestamp sits deeper than
    // any quality found.
    if (take(".t", "Timestamp", out.t) && out.q == nullptr) out.t_first = true;
    p.resize(p.rfind('.'));
  }
  return out;
}

// Searches for the companions on every call; a caller that already holds them can use the other
// overload.
Sample MakeSample(const Lookup& lookup, const pyjson::Value& value, int64_t time_ms,
                  const pyjson::Value& quality, const Signal& signal) {
  return MakeSample(FindCompanions(lookup, signal), value, time_ms, quality, signal);
}

Sample MakeSample(const Companions& related, const pyjson::Value& value, int64_t time_ms,
                  const pyjson::Value& quality, const Signal& signal) {
  pyjson::Value v = Validate(signal.kind, value);
  CheckEnum(v, signal);
  CheckVisible(v, signal);
  Sample out;
  out.related = related;
  out.updates.reserve(3);
  out.updates.push_back({signal.ref, std::move(v)});
  // A quality or timestamp signal is published alone, and a quality argument is ignored for it.
  if (signal.kind == "Quality" || signal.kind == "Timestamp") return out;
  // A null quality means that none was given, so the companion is left out of the updates rather
  // than reset.
  if (!quality.IsNull()) {
    if (related.q == nullptr) Refuse("This attribute has no associated SCL quality");
    pyjson::Value q;
    try {
      q = Validate(related.q->kind, quality);
    } catch (const apperr::Error&) {
      Refuse("Quality must be a whole number from 0 to 8191 (the 13 quality bits)");
    }
    out.updates.push_back({related.q->ref, std::move(q)});
  }
  if (related.t != nullptr) {
    out.updates.push_back({related.t->ref, Validate(related.t->kind, time_ms)});
  }
  return out;
}

}  // namespace runtime::signal
