// The compilation of one IED: logical devices and nodes in document order, each node's data
// objects, datasets, reports and (for LLN0) GOOSE and Sampled Values blocks.
#include "scl/compile.h"

#include "scl/blocks.h"
#include "scl/comm.h"
#include "scl/detail.h"
#include "scl/document.h"

namespace scl {

CompiledIED CompileIED(const Element& root, const Element& ied, const Element& server,
                       const TypeTable& types) {
  const std::string name(detail::Attr(ied, "name"));
  CompiledIED out;
  ModelText text;
  Builder builder(types, &text);
  text.Add("MODEL(" + name + "){");
  Communication comm = ReadCommunication(root, name);
  out.warnings = std::move(comm.warnings);
  out.scl_address = std::move(comm.address);
  for (const auto& ld : server.children()) {
    if (ld->tag() != "LDevice") continue;
    const std::string inst = LDInst(ld->Get("inst"), "logical device");
    const std::string_view fld = detail::Attr(*ld, "ldName");
    if (!fld.empty()) Identifier(fld, "functional logical device name");
    text.Add(fld.empty() ? "LD(" + inst + "){" : "LD(" + inst + " " + std::string(fld) + "){");
    const std::string ld_name = LDName(*ld, name);
    for (const auto& ln : ld->children()) {
      if (ln->tag() != "LN" && ln->tag() != "LN0") continue;
      const std::string ln_name =
          AtPath(ld_name, [&] { return Identifier(LNName(*ln), "logical node"); });
      const std::string path = ld_name + "/" + ln_name;
      const Element& type = AtPath(path, [&]() -> const Element& {
        return builder.Declaration("LNodeType", ln->Get("lnType"));
      });
      text.Add("LN(" + ln_name + "){");
      for (const auto& d : type.children()) {
        if (d->tag() != "DO") continue;
        builder.DataObject(*d, path, detail::ChildNamed(ln, "DOI", d->Get("name")), 0);
      }
      NodeReports node =
          AtPath(path, [&] { return CompileReports(*ln, inst, text, out.warnings); });
      if (ln->tag() == "LN0") {
        const std::unordered_set<std::string> unusable = UnusableDatasets(*ln);
        const GooseScope scope{*ln,        ld_name,       inst,          name,
                               comm.goose, node.datasets, &out.warnings, &comm.refused_goose,
                               &unusable};
        for (pyjson::ObjectPtr& block : GooseControls(scope)) {
          for (const std::string& line : GooseCfgLines(*block)) text.Add(line);
          out.goose.push_back(std::move(block));
        }
        for (pyjson::ObjectPtr& block :
             SvControls(*ln, ld_name, inst, comm.sv, out.warnings, name, comm.refused_sv)) {
          out.sv.push_back(std::move(block));
        }
      }
      for (pyjson::ObjectPtr& d : node.datasets) out.datasets.push_back(std::move(d));
      for (pyjson::ObjectPtr& r : node.reports) out.reports.push_back(std::move(r));
      text.Add("}");
    }
    text.Add("}");
  }
  text.Add("}");
  EnrichReports(server, name, out.datasets, out.reports, builder.signals());
  builder.AttachCompanions();
  for (const std::string& w : builder.control_warnings()) out.warnings.push_back(w);
  out.cfg = text.Take();
  // The text grew by doubling; the IED object keeps it for its whole life.
  out.cfg.shrink_to_fit();
  builder.shared_signals()->Shrink();
  out.signals = SignalList(builder.shared_signals());
  out.controls = builder.controls();
  out.notes = builder.notes();
  return out;
}

}  // namespace scl
