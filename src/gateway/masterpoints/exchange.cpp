/*
 * Copies gateway points into planned master points, and writes the master's list as CSV. For the
 * copy, existing from links are collected first, so points copied earlier are only counted; each
 * remaining point gets a name and a link and goes through one Planner, which finds clashes with
 * the list and among the copies. The CSV side formats each point's cells, and the record writer
 * adds quotes where a reader would need them.
 */
#include "gateway/masterpoints/exchange.h"

#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "gateway/addpoints/index.h"
#include "gateway/masterpoints/planner.h"
#include "pycompat/utf8.h"
#include "tools/pytext/pytext.h"

namespace gateway::masterpoints {

namespace {

constexpr size_t kMaxNameChars = 120;

// The three parts together identify a gateway point, for example "iec104:100:double", so two kinds
// at one address stay distinct.
std::string FromKey(std::string_view protocol, int64_t address, std::string_view kind) {
  return std::string(protocol) + ":" + std::to_string(address) + ":" + std::string(kind);
}

// The first n code points of a text.
std::string FirstChars(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // before a character's first byte and never inside it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

// Prefers the description, then a short form of the reference, and puts the IED name in front
// unless the name already starts with it, ignoring case. "LD0/XCBR1.Pos" on Bay1 becomes "Bay1
// XCBR1 Pos", while "bay1 breaker" stays as it is.
std::string GatewayName(const Object& point,
                        const std::map<std::string, std::string, std::less<>>& ied_names) {
  std::string name(tools::pytext::Trim(Text(&point, "description")));
  if (name.empty() && point.Has("ref")) name = addpoints::ShortName(Text(&point, "ref"));
  std::string ied;
  // The current name from the map wins; the name stored in the point serves when the IED id is not
  // in the map.
  if (auto it = ied_names.find(Text(&point, "ied")); it != ied_names.end()) {
    ied = it->second;
  } else {
    ied = Text(&point, "ied_name");
  }
  if (!ied.empty() && !addpoints::Lower(name).starts_with(addpoints::Lower(ied))) {
    // Trimming removes the trailing space left when the point has no name of its own.
    name = std::string(tools::pytext::Trim(ied + " " + name));
  }
  return FirstChars(name, kMaxNameChars);
}

void Field(std::string& out, std::string_view f) {
  bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos || f == "\\.";
  // A leading space, Unicode ones included, also forces quotes; the empty check keeps DecodeRune
  // off an empty text.
  if (!f.empty() && !quote) quote = tools::pytext::IsSpace(pycompat::DecodeRune(f).cp);
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    // A quote inside a quoted field is doubled.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void Record(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    Field(out, f);
  }
  out += '\n';
}

}  // namespace

FromLink FromOf(const Value& point) {
  const Object* o = point.GetObject();
  const Value* from = o ? o->Find("from") : nullptr;
  const Object* link = from ? from->GetObject() : nullptr;
  if (link == nullptr) return {};
  const Value* address = link->Find("address");
  // A non-integer address reads as 0 while linked stays true.
  return {Text(link, "protocol"), address && address->IsInt() ? address->AsInt() : 0,
          Text(link, "kind"), true};
}

FromGatewayResult FromGateway(std::string_view protocol, const List& gateway_points,
                              const List& current,
                              const std::map<std::string, std::string, std::less<>>& ied_names) {
  std::unordered_set<std::string> linked;
  for (const Value& p : current) {
    // Only links already in the list are collected; two gateway points that clash with each other
    // are left to the planner.
    if (FromLink l = FromOf(p); l.linked) linked.insert(FromKey(l.protocol, l.address, l.kind));
  }
  Planner planner(protocol, current);
  FromGatewayResult out;
  std::vector<std::string> notes;
  int64_t already = 0;
  for (const Value& g : gateway_points) {
    const Object* o = g.GetObject();
    const Value* address = o ? o->Find("address") : nullptr;
    if (address == nullptr || !address->IsInt()) continue;
    std::string kind = Text(o, "kind");
    auto type = addpoints::MasterOfGatewayPoint(protocol, kind, Text(o, "format"));
    // A kind with no master type for this protocol is passed over without a note.
    if (!type) continue;
    if (linked.count(FromKey(protocol, address->AsInt(), kind))) {
      ++already;
      continue;
    }
    std::string name = GatewayName(*o, ied_names);
    auto from = pyjson::NewObjectSize(3);
    from->Set("protocol", protocol).Set("address", *address).Set("kind", kind);
    auto candidate = pyjson::NewObjectSize(4);
    candidate->Set("name", name).Set("type", type->key).Set("address", *address).Set("from", from);
    // The planner remembers accepted points, so each one is checked against the list and the
    // copies before it.
    Checked c = planner.Add(Value(candidate));
    if (!c.problem.empty()) {
      notes.push_back(name + ": " + c.problem + ", so it was left out.");
      continue;
    }
    // Numbers count accepted points only, so they run from 1 without gaps.
    out.rows.push_back({static_cast<int64_t>(out.rows.size()) + 1, Value(c.point), "", nullptr});
  }
  if (already > 0) {
    out.notes.push_back(std::to_string(already) + " gateway points are already in your list.");
  }
  // The summary of points already there goes ahead of the refusals, which keep gateway order.
  out.notes.insert(out.notes.end(), notes.begin(), notes.end());
  return out;
}

std::string NumberText(const Value& value) {
  // Stays 0 for null, text and other non-numbers.
  double x = 0;
  if (const double* f = value.GetFloat()) {
    x = *f;
  } else if (const int64_t* i = value.GetInt()) {
    x = static_cast<double>(*i);
  } else if (const bool* b = value.GetBool()) {
    x = *b ? 1 : 0;
  } else if (value.IsBigInt()) {
    x = static_cast<double>(value.AsBigInt());
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // nan, inf
  // The scientific form is made first because its exponent selects the layout: 123456 has exponent
  // 5 and prints in full, 1e6 has 6 and prints as "1e+06".
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exponent >= -4 && exponent <= 5) {
    char fixed[64];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, x, std::chars_format::fixed);
    return std::string(fixed, f.ptr);
  }
  return std::string(sci);  // the shortest digits, "e", sign, at least two exponent digits
}

std::string ExportCSV(std::string_view protocol, const List& points) {
  std::string out = "\xEF\xBB\xBF";
  Record(out, {"Name", "Address", "Type", "Scale", "Offset", "Unit", "SBO", "Value", "Word order"});
  for (const Value& p : points) {
    const Object* o = p.GetObject();
    // Entries that are not objects give no record.
    if (o == nullptr) continue;
    std::string type = Text(o, "type");
    if (auto t = addpoints::MasterEntry(protocol, type)) type = addpoints::MasterLabel(*t);
    const Value* scale = o->Find("scale");
    const Value* offset = o->Find("offset");
    std::string sbo, value;
    // SBO and Value are filled for command points only. Text is written as it is and other values
    // through Repr, so a missing or null value reads "None".
    if (!Text(o, "command").empty()) {
      const Value* select = o->Find("select");
      sbo = select && select->IsBool() && select->AsBool() ? "yes" : "no";
      const Value* v = o->Find("value");
      value = v && v->IsString() ? v->AsString() : tools::pytext::Repr(v ? *v : Value());
    }
    const Value* registers = o->Find("registers");
    std::string order =
        registers && registers->IsInt() && registers->AsInt() == 2 ? Text(o, "word_order") : "";
    Record(out,
           {Text(o, "name"), std::to_string(Address(p)), type, NumberText(scale ? *scale : Value()),
            NumberText(offset ? *offset : Value()), Text(o, "unit"), sbo, value, order});
  }
  return out;
}

}  // namespace gateway::masterpoints
