// Helpers shared by the tests of this folder: fixture paths and a text summary of a model.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "iec61850/model.h"
#include "iec61850/model_reader.h"
#include "mms/value.h"

namespace iec61850::testing {

inline std::string FixturePath(const std::string& name) {
  return std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/" + name;
}

inline std::unique_ptr<Model> LoadFixture(const std::string& name) {
  return ReadModelFile(FixturePath(name));
}

inline void SummarizeNode(const Node& node, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth), ' ');
  switch (node.kind()) {
    case NodeKind::kDataObject: {
      const auto& object = static_cast<const DataObject&>(node);
      out += fmt::format("{}DO {}{}\n", indent, node.name(),
                         object.count() > 0 ? fmt::format(" [{}]", object.count()) : "");
      break;
    }
    case NodeKind::kArrayElement:
      out += fmt::format("{}[{}]\n", indent, node.name());
      break;
    case NodeKind::kControlBlock:
      out += fmt::format("{}CB {}\n", indent, node.name());
      break;
    case NodeKind::kDataAttribute: {
      const auto& a = static_cast<const DataAttribute&>(node);
      out += fmt::format("{}DA {} {} {} trg={}{}\n", indent, a.name(), BasicTypeName(a.type()),
                         FcName(a.fc()), a.triggers(),
                         a.is_structure() ? "" : " = " + mms::ToString(a.value()));
      break;
    }
  }
  for (const auto& child : node.children()) SummarizeNode(*child, depth + 1, out);
}

// One line per element, indented by depth; values in the MMS text form.
inline std::string Summary(const Model& model) {
  std::string out = fmt::format("MODEL {}\n", model.ied_name());
  for (const auto& device : model.devices()) {
    out += fmt::format(" LD {} inst={} ldName={}\n", device->name(), device->inst(),
                       device->ld_name());
    for (const auto& ln : device->logical_nodes()) {
      out += fmt::format("  LN {}\n", ln->name());
      for (const auto& node : ln->nodes()) SummarizeNode(*node, 3, out);
      for (const auto& ds : ln->data_sets()) {
        out += fmt::format("   DS {} (line {})\n", ds->name(), ds->line());
        for (const auto& m : ds->members()) {
          out += fmt::format("    DE {} -> {} ({} attributes)\n", m.text,
                             m.node ? m.node->Reference() : "unresolved", m.attributes.size());
        }
      }
      for (const auto& rc : ln->reports()) {
        out += fmt::format(
            "   RC {} rptID={} buffered={} dataset={} confRev={} trgOps={} optFlds={} "
            "bufTime={} intgPd={}\n",
            rc->name, rc->rpt_id, rc->buffered, rc->data_set ? rc->data_set->name() : "-",
            rc->conf_rev, rc->trg_ops, rc->opt_flds, rc->buf_time, rc->intg_pd);
      }
      for (const auto& gc : ln->gooses()) {
        out += fmt::format(
            "   GC '{}' goID={} dataset={} confRev={} fixedOffs={} minTime={} maxTime={} "
            "PA {} {} {} {:02x}\n",
            gc->name, gc->go_id, gc->data_set->name(), gc->conf_rev, gc->fixed_offs,
            gc->min_time ? std::to_string(*gc->min_time) : "-",
            gc->max_time ? std::to_string(*gc->max_time) : "-", gc->vlan_priority, gc->vlan_id,
            gc->app_id, fmt::join(gc->mac, ""));
      }
    }
  }
  return out;
}

}  // namespace iec61850::testing
