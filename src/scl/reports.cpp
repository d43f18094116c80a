// Datasets and report control blocks: their model-text lines, objects and warnings, and the
// enrichment that links them to the IED's signals.
#include <fmt/format.h>

#include <algorithm>

#include "apperr/error.h"
#include "scl/blocks.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/pyrules/pyrules.h"

namespace scl {
namespace {

using detail::Attr;

struct Bit {
  std::string_view name;
  int value;
};
constexpr Bit kTrgOps[] = {{"dchg", 1}, {"qchg", 2}, {"dupd", 4}, {"period", 8}, {"gi", 16}};
constexpr Bit kOptFields[] = {{"seqNum", 1},   {"timeStamp", 2},  {"reasonCode", 4},
                              {"dataSet", 8},  {"dataRef", 16},   {"bufOvfl", 32},
                              {"entryID", 64}, {"configRef", 128}};

template <size_t N>
int BitSet(const Element* e, const Bit (&table)[N]) {
  int bits = 0;
  if (e == nullptr) return bits;
  for (const Bit& b : table) {
    if (Attr(*e, b.name) == "true") bits += b.value;
  }
  return bits;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string Dollars(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '.', '$');
  return out;
}

// Whether a report ID would break its model line: white space or one of "();{}".
bool BadReportID(std::string_view id) {
  return detail::HasSpace(id) || id.find_first_of("();{}") != std::string_view::npos;
}

std::string LNOf(const Element& fcda) {
  std::string ln(Attr(fcda, "prefix"));
  ln += Attr(fcda, "lnClass");
  ln += Attr(fcda, "lnInst");
  return ln;
}

// A block is indexed unless `indexed` is exactly "false"; the compiler's names and counts and
// the enrichment's counts all follow this one rule.
bool Indexed(const Element& rc) { return Attr(rc, "indexed") != "false"; }

int64_t ClientCount(const Element& rc) {
  const Element* enabled = rc.Find("RptEnabled");
  return enabled ? detail::IntAttr(*enabled, "max", "1") : 1;
}

std::string GapWarning(std::string_view inst, std::string_view ln_name, std::string_view dataset,
                       const Element& member) {
  const std::string member_text = fmt::format("{}/{} [{}]", member.GetOr("ldInst", inst),
                                              LNOf(member), member.GetOr("fc", "ST"));
  return fmt::format(
      "Dataset {}/{}.{} has a member without doName ({}, meaning all data of that logical "
      "node). Trevalinor does not guess its members, so this dataset and the report and GOOSE "
      "blocks that use it are not published; the rest of the IED is imported.",
      inst, ln_name, dataset, member_text);
}

// Checks one FCDA, appends its "DE(" line and returns its member text.
std::string DatasetMember(const Element& fcda, std::string_view inst, ModelText& text) {
  const std::string ld = LDInst(fcda.GetOr("ldInst", inst), "dataset logical device");
  const std::string ln = Identifier(LNOf(fcda), "dataset logical node");
  // The functional constraint is written into the member text too, so it must be a plain name
  // like the other parts of the path.
  const std::string fc = Identifier(fcda.GetOr("fc", "ST"), "dataset member");
  const std::string_view do_name = Attr(fcda, "doName");
  const std::string_view da_name = Attr(fcda, "daName");
  std::vector<std::string_view> do_parts = Split(do_name);
  std::vector<std::string_view> parts = do_parts;
  if (!da_name.empty()) {
    for (std::string_view p : Split(da_name)) parts.push_back(p);
  }
  for (std::string_view p : parts) Identifier(p, "dataset member");
  const bool has_ix = fcda.Get("ix").has_value();
  std::string member = ln + "$" + fc;
  for (std::string_view p : has_ix ? do_parts : parts) {
    member += '$';
    member += p;
  }
  if (ld != inst) member = ld + "/" + member;
  if (has_ix) {
    const int64_t ix = detail::IntAttr(fcda, "ix", "");
    if (ix < 0) throw apperr::New("Dataset array index must be non-negative");
    member += fmt::format(" {}", ix);
    if (!da_name.empty()) {
      member += ' ';
      member += Dollars(da_name);
    }
  }
  text.Add("DE(" + member + ");");
  return member;
}

std::vector<pyjson::ObjectPtr> CompileReport(const Element& rc,
                                             const std::unordered_set<std::string>& compiled,
                                             ModelText& text) {
  const std::string name = Identifier(rc.Get("name"), "report control");
  std::string dataset = "-";
  if (const std::string_view ds = Attr(rc, "datSet"); !ds.empty()) {
    Identifier(ds, "report dataset");
    if (compiled.count(std::string(ds)) == 0) {
      throw apperr::New(fmt::format("Report {} refers to unresolved dataset {}", name, ds));
    }
    dataset = std::string(ds);
  }
  const bool buffered = Attr(rc, "buffered") == "true";
  const int trg = BitSet(rc.Find("TrgOps"), kTrgOps);
  const int opt = BitSet(rc.Find("OptFields"), kOptFields);
  const int64_t count = ClientCount(rc);
  if (count < 1 || count > 64) throw apperr::New("Invalid report client count for " + name);
  const bool indexed = Indexed(rc);
  std::vector<pyjson::ObjectPtr> out;
  for (int64_t k = 1; k <= count; ++k) {
    const std::string instance = indexed ? fmt::format("{}{:02d}", name, k) : name;
    std::string rpt_id(Attr(rc, "rptID"));
    if (rpt_id.empty()) rpt_id = instance;
    if (BadReportID(rpt_id)) throw apperr::New("Unsupported report ID syntax: " + rpt_id);
    const int64_t conf_rev = detail::IntAttr(rc, "confRev", "1");
    const int64_t buf_time = detail::IntAttr(rc, "bufTime", "0");
    const int64_t intg_pd = detail::IntAttr(rc, "intgPd", "1000");
    text.Add(fmt::format("RC({} {} {} {} {} {} {} {} {});", instance, rpt_id, buffered ? 1 : 0,
                         dataset, conf_rev, trg, opt, buf_time, intg_pd));
    auto report = pyjson::NewObjectSize(8);
    report->Set("name", instance)
        .Set("dataset", dataset)
        .Set("buffered", buffered)
        .Set("conf_rev", conf_rev);
    out.push_back(std::move(report));
    if (!indexed) break;
  }
  return out;
}

// Views of the signals' own texts, which outlive the enrichment.
using RefsByFC = std::unordered_map<std::string_view, std::vector<std::string_view>>;

void EnrichDataset(pyjson::Object& dataset, const Element& ds, std::string_view inst,
                   std::string_view path,
                   const std::unordered_map<std::string, std::string>& ld_names,
                   const RefsByFC& by_fc) {
  std::vector<std::string> covered;
  auto unresolved = pyjson::NewList();
  auto fcda_refs = pyjson::NewList();
  for (const auto& fcda : ds.children()) {
    if (fcda->tag() != "FCDA") continue;
    const auto ld = ld_names.find(std::string(fcda->GetOr("ldInst", inst)));
    const bool ld_known = ld != ld_names.end();
    std::string member(Attr(*fcda, "doName"));
    if (fcda->Get("ix")) member += fmt::format("({})", detail::IntAttr(*fcda, "ix", ""));
    if (const std::string_view da = Attr(*fcda, "daName"); !da.empty()) {
      member += '.';
      member += da;
    }
    const std::string ref =
        fmt::format("{}/{}.{}", ld_known ? ld->second : "<unresolved LD>", LNOf(*fcda), member);
    fcda_refs->emplace_back(ref);
    const std::string fc(fcda->GetOr("fc", "ST"));
    bool any = false;
    if (ld_known) {
      if (auto it = by_fc.find(fc); it != by_fc.end()) {
        const std::vector<std::string_view>& refs = it->second;
        for (auto s = std::lower_bound(refs.begin(), refs.end(), std::string_view(ref));
             s != refs.end() && s->starts_with(ref); ++s) {
          if (s->size() == ref.size() || (*s)[ref.size()] == '.' || (*s)[ref.size()] == '(') {
            covered.emplace_back(*s);
            any = true;
          }
        }
      }
    }
    if (!any) {
      auto entry = pyjson::NewObjectSize(2);
      entry->Set("ref", ref).Set("fc", fc);
      unresolved->emplace_back(std::move(entry));
    }
  }
  std::sort(covered.begin(), covered.end());
  covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
  dataset.Set("ref", fmt::format("{}${}", path, dataset.Find("name")->AsString()))
      .Set("signal_refs", detail::TextList(covered))
      .Set("unresolved", std::move(unresolved))
      .Set("fcda_refs", std::move(fcda_refs));
}

void LinkReport(pyjson::Object& report, std::string_view path,
                const std::unordered_map<std::string, pyjson::ObjectPtr>& datasets) {
  const bool buffered = report.Find("buffered")->AsBool();
  report.Set("ref", fmt::format("{}.{}.{}", path, buffered ? "BR" : "RP",
                                report.Find("name")->AsString()));
  auto it = datasets.find(report.Find("dataset")->AsString());
  if (it == datasets.end()) {
    report.Set("dataset_ref", nullptr)
        .Set("signal_count", int64_t{0})
        .Set("unresolved", pyjson::NewList());
    return;
  }
  const pyjson::Object& ds = *it->second;
  report.Set("dataset_ref", *ds.Find("ref"))
      .Set("signal_count", static_cast<int64_t>(ds.Find("signal_refs")->AsList()->size()))
      .Set("unresolved", *ds.Find("unresolved"));
}

}  // namespace

const Element* MissingDoName(const Element& dataset) {
  for (const auto& fcda : dataset.children()) {
    if (fcda->tag() == "FCDA" && Attr(*fcda, "doName").empty()) return fcda;
  }
  return nullptr;
}

std::unordered_set<std::string> UnusableDatasets(const Element& ln) {
  std::unordered_set<std::string> names;
  detail::EachChild(ln, "DataSet", [&](const Element& ds) {
    if (MissingDoName(ds)) names.insert(std::string(Attr(ds, "name")));
  });
  return names;
}

std::vector<const Element*> UsableReports(const Element& ln) {
  std::vector<const Element*> out;
  detail::EachChild(ln, "ReportControl", [&](const Element& rc) {
    if (!detail::Trim(Attr(rc, "name")).empty()) out.push_back(&rc);
  });
  return out;
}

NodeReports CompileReports(const Element& ln, std::string_view ld_inst, ModelText& text,
                           std::vector<std::string>& warnings) {
  NodeReports out;
  const std::string ln_name = LNName(ln);
  std::unordered_set<std::string> unusable;
  std::unordered_set<std::string> compiled;
  for (const auto& ds : ln.children()) {
    if (ds->tag() != "DataSet") continue;
    std::string name = Identifier(ds->Get("name"), "dataset");
    if (const Element* gap = MissingDoName(*ds)) {
      warnings.push_back(GapWarning(ld_inst, ln_name, name, *gap));
      unusable.insert(std::move(name));
      continue;
    }
    text.Add("DS(" + name + "){");
    auto members = pyjson::NewList();
    detail::EachChild(*ds, "FCDA", [&](const Element& fcda) {
      members->emplace_back(DatasetMember(fcda, ld_inst, text));
    });
    text.Add("}");
    auto dataset = pyjson::NewObjectSize(6);
    dataset->Set("name", name).Set("members", std::move(members));
    out.datasets.push_back(std::move(dataset));
    compiled.insert(std::move(name));
  }
  const std::vector<const Element*> usable = UsableReports(ln);
  size_t all = 0;
  detail::EachChild(ln, "ReportControl", [&](const Element&) { ++all; });
  if (all > usable.size()) {
    warnings.push_back(fmt::format(
        "{} report block(s) in {}/{} have no name in the file and were skipped. Ask the IED "
        "engineer to fix the CID.",
        all - usable.size(), ld_inst, ln.GetOr("lnClass", "LLN0")));
  }
  for (const Element* rc : usable) {
    const std::string_view ds = Attr(*rc, "datSet");
    if (unusable.count(std::string(ds)) != 0) {
      warnings.push_back(fmt::format(
          "Report block {}/{}.{} uses dataset {}, which could not be used (see the dataset "
          "note), so it is not published.",
          ld_inst, ln_name, Attr(*rc, "name"), ds));
      continue;
    }
    for (pyjson::ObjectPtr& r : CompileReport(*rc, compiled, text)) {
      out.reports.push_back(std::move(r));
    }
  }
  return out;
}

void EnrichReports(const Element& server, std::string_view ied_name,
                   const std::vector<pyjson::ObjectPtr>& datasets,
                   const std::vector<pyjson::ObjectPtr>& reports, const SignalTable& signals) {
  RefsByFC by_fc;
  for (size_t i = 0; i < signals.size(); ++i) {
    by_fc[signals.fc(signals[i])].push_back(signals[i].ref);
  }
  for (auto& [fc, refs] : by_fc) std::sort(refs.begin(), refs.end());
  std::unordered_map<std::string, std::string> ld_names;
  detail::EachChild(server, "LDevice", [&](const Element& ld) {
    ld_names[std::string(Attr(ld, "inst"))] = LDName(ld, ied_name);
  });
  size_t next_dataset = 0;
  size_t next_report = 0;
  detail::EachChild(server, "LDevice", [&](const Element& ld) {
    const std::string_view inst = Attr(ld, "inst");
    const std::string ld_name = LDName(ld, ied_name);
    for (const auto& ln : ld.children()) {
      if (ln->tag() != "LN" && ln->tag() != "LN0") continue;
      const std::string path = ld_name + "/" + LNName(*ln);
      std::unordered_map<std::string, pyjson::ObjectPtr> node_datasets;
      detail::EachChild(*ln, "DataSet", [&](const Element& ds) {
        if (MissingDoName(ds) || next_dataset >= datasets.size()) return;
        const pyjson::ObjectPtr& obj = datasets[next_dataset++];
        EnrichDataset(*obj, ds, inst, path, ld_names, by_fc);
        node_datasets[obj->Find("name")->AsString()] = obj;
      });
      const std::unordered_set<std::string> unusable = UnusableDatasets(*ln);
      for (const Element* rc : UsableReports(*ln)) {
        if (unusable.count(std::string(Attr(*rc, "datSet"))) != 0) continue;
        const int64_t count = Indexed(*rc) ? ClientCount(*rc) : 1;
        for (int64_t k = 0; k < count && next_report < reports.size(); ++k) {
          LinkReport(*reports[next_report++], path, node_datasets);
        }
      }
    }
  });
}

}  // namespace scl
