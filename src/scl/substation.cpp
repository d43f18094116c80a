// The substation section of an SCL text: voltage levels, bays, equipment with terminals and
// bound logical nodes, connectivity nodes, single-line coordinates, and the MMS domain of every
// logical device.
#include <algorithm>

#include "scl/blocks.h"
#include "scl/comm.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/pyrules/pyrules.h"
#include "scl/readers.h"

namespace scl {
namespace {

using detail::Attr;

std::string SingleLineKey(std::string_view local) {
  return "{" + std::string(kSingleLineNamespace) + "}" + std::string(local);
}

// The first attribute of that name read as a number; none when absent or not a number.
std::optional<double> Number(const Element& e, std::string_view name) {
  const std::optional<std::string_view> text = e.Get(name);
  if (!text) return std::nullopt;
  try {
    return pyrules::Float(*text);
  } catch (const pyrules::ParseError&) {
    return std::nullopt;
  }
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '/';
    out += p;
    first = false;
  }
  return out;
}

std::optional<double> BusY(const Element& node) {
  const std::string y_key = SingleLineKey("y");
  std::optional<double> lowest;
  IterTag(node, "Section", [&](const Element& section) {
    if (Attr(section, "bus") != "true") return;
    IterTag(section, "Vertex", [&](const Element& vertex) {
      if (const std::optional<double> y = Number(vertex, y_key)) {
        lowest = lowest ? std::min(*lowest, *y) : *y;
      }
    });
  });
  return lowest;
}

std::string TerminalText(const Element& t) {
  const std::string_view node = Attr(t, "connectivityNode");
  if (Attr(t, "cNodeName") == "grounded" || node.ends_with("/grounded")) return "grounded";
  if (!node.empty()) return std::string(node);
  const std::string_view parts[] = {Attr(t, "substationName"), Attr(t, "voltageLevelName"),
                                    Attr(t, "bayName"), Attr(t, "cNodeName")};
  for (std::string_view p : parts) {
    if (p.empty()) return {};
  }
  return JoinPath({parts[0], parts[1], parts[2], parts[3]});
}

class Reader {
 public:
  explicit Reader(Topology& t) : t_(t) {}

  void Domains(const Element& root) {
    detail::EachChild(root, "IED", [&](const Element& ied) {
      const std::string_view n = Attr(ied, "name");
      for (const Element* ld : StationDevices(root, ied)) {
        DomainKey key{std::string(n), std::string(Attr(*ld, "inst"))};
        auto [it, fresh] = t_.domains.insert_or_assign(key, LDName(*ld, n));
        if (fresh) t_.domain_order.push_back(std::move(key));
      }
    });
  }

  void Substation(const Element& s) {
    const std::string_view name = Attr(s, "name");
    t_.substations.emplace_back(name);
    detail::EachChild(s, "PowerTransformer", [&](const Element& e) { Other(e, {name}); });
    int level = 0;
    detail::EachChild(s, "VoltageLevel",
                      [&](const Element& vl) { VoltageLevel(name, vl, level++); });
  }

  void CutTerminals() {
    for (Equipment& eq : t_.equipment) {
      for (std::string& terminal : eq.terminals) {
        if (terminal == "grounded" || t_.nodes.count(terminal) != 0) continue;
        t_.diagnostics.push_back(eq.path + ": terminal points to connectivity node " +
                                 (terminal.empty() ? std::string("(missing)") : terminal) +
                                 " which is not declared; no wire is drawn for it");
        terminal.clear();
      }
    }
  }

 private:
  void Other(const Element& e, std::initializer_list<std::string_view> holders) {
    std::string path;
    for (std::string_view h : holders) {
      path += h;
      path += '/';
    }
    path += Attr(e, "name");
    t_.other.push_back({std::move(path), std::string(e.tag()), std::string(Attr(e, "type"))});
  }

  void VoltageLevel(std::string_view sub, const Element& vl, int level) {
    const std::string_view vl_name = Attr(vl, "name");
    detail::EachChild(vl, "PowerTransformer", [&](const Element& e) { Other(e, {sub, vl_name}); });
    int bay_index = 0;
    detail::EachChild(vl, "Bay", [&](const Element& bay) {
      const int b = bay_index++;
      const std::string_view bay_name = Attr(bay, "name");
      detail::EachChild(bay, "ConnectivityNode", [&](const Element& cn) {
        std::string path(Attr(cn, "pathName"));
        if (path.empty()) path = JoinPath({sub, vl_name, bay_name, Attr(cn, "name")});
        if (t_.nodes.count(path) == 0) t_.node_order.push_back(path);
        t_.nodes[path] = ConnectivityNode{path, std::string(Attr(cn, "name")), level,
                                          b,    std::string(bay_name),         BusY(cn)};
      });
      detail::EachChild(bay, "ConductingEquipment", [&](const Element& ce) {
        Equipment eq;
        eq.name = Attr(ce, "name");
        eq.path = JoinPath({sub, vl_name, bay_name, eq.name});
        eq.type = Attr(ce, "type");
        eq.level = level;
        eq.bay = b;
        eq.bay_name = bay_name;
        const std::optional<double> x = Number(ce, SingleLineKey("x"));
        const std::optional<double> y = Number(ce, SingleLineKey("y"));
        if (x && y) eq.esld = std::make_pair(*x, *y);
        detail::EachChild(ce, "Terminal",
                          [&](const Element& t) { eq.terminals.push_back(TerminalText(t)); });
        detail::EachChild(ce, "LNode", [&](const Element& ln) {
          eq.lnodes.push_back({std::string(Attr(ln, "iedName")), std::string(Attr(ln, "ldInst")),
                               std::string(Attr(ln, "prefix")), std::string(Attr(ln, "lnClass")),
                               std::string(Attr(ln, "lnInst"))});
        });
        t_.equipment.push_back(std::move(eq));
      });
      detail::EachChild(bay, "PowerTransformer", [&](const Element& e) {
        Other(e, {sub, vl_name, bay_name});
      });
      detail::EachChild(bay, "GeneralEquipment", [&](const Element& e) {
        Other(e, {sub, vl_name, bay_name});
      });
    });
  }

  Topology& t_;
};

}  // namespace

Topology ReadSubstation(std::string_view text) {
  const Document doc = ParseDocument(text);
  Topology t;
  Reader reader(t);
  reader.Domains(*doc.root);
  detail::EachChild(*doc.root, "Substation", [&](const Element& s) { reader.Substation(s); });
  reader.CutTerminals();
  return t;
}

}  // namespace scl
