// Sampled Values control blocks: the streams an IED publishes, for live-mode listeners.
#include <fmt/format.h>

#include "scl/blocks.h"
#include "scl/detail.h"

namespace scl {
namespace {

using detail::Attr;

int64_t SmpModCode(std::optional<std::string_view> mode) {
  if (mode && *mode == "SmpPerSec") return 1;
  if (mode && *mode == "SecPerSmp") return 2;
  return 0;
}

std::optional<double> ChannelScale(std::string_view ln_class) {
  if (ln_class == "TCTR") return 0.001;
  if (ln_class == "TVTR") return 0.01;
  return std::nullopt;
}

// Whether 16 members form eight (instMag.i, q) pairs of one data object each.
bool PairedChannels(const std::vector<const Element*>& a) {
  for (size_t i = 0; i < 8; ++i) {
    const Element& mag = *a[2 * i];
    const Element& q = *a[2 * i + 1];
    if (Attr(mag, "daName") != "instMag.i" || Attr(q, "daName") != "q") return false;
    for (std::string_view key : {"lnClass", "lnInst", "doName"}) {
      if (mag.Get(key) != q.Get(key)) return false;
    }
  }
  return true;
}

}  // namespace

SvChannels SvChannelsOf(const std::vector<const Element*>& fcdas) {
  std::vector<const Element*> with_da;
  std::vector<const Element*> whole;
  for (const Element* f : fcdas) (Attr(*f, "daName").empty() ? whole : with_da).push_back(f);
  std::vector<const Element*> channels;
  if (whole.size() == 8 && with_da.empty()) {
    channels = whole;
  } else if (with_da.size() == 16 && whole.empty() && PairedChannels(with_da)) {
    for (size_t i = 0; i < 16; i += 2) channels.push_back(with_da[i]);
  } else {
    return {};
  }
  SvChannels out;
  for (const Element* c : channels) {
    const std::optional<double> scale = ChannelScale(Attr(*c, "lnClass"));
    if (!scale) return {};
    const std::optional<std::string_view> do_name = c->Get("doName");
    out.names.push_back(fmt::format("{}{}{}.{}", Attr(*c, "prefix"), Attr(*c, "lnClass"),
                                    Attr(*c, "lnInst"), do_name ? *do_name : "None"));
    out.scales.push_back(*scale);
  }
  return out;
}

std::vector<pyjson::ObjectPtr> SvControls(const Element& ln0, std::string_view ld_name,
                                          std::string_view ld_inst,
                                          const std::vector<pyjson::ObjectPtr>& addresses,
                                          std::vector<std::string>& warnings,
                                          std::string_view ied_name, const BlockSet& refused) {
  std::unordered_map<std::string, const pyjson::Object*> by_block;
  for (const pyjson::ObjectPtr& a : addresses) {
    by_block[BlockKey(a->Find("ld_inst")->AsString(), a->Find("cb_name")->AsString())] = a.get();
  }
  std::unordered_map<std::string, const Element*> datasets;
  detail::EachChild(ln0, "DataSet", [&](const Element& ds) {
    if (const std::optional<std::string_view> name = ds.Get("name"))
      datasets[std::string(*name)] = &ds;
  });
  std::vector<pyjson::ObjectPtr> out;
  for (const auto& svc : ln0.children()) {
    if (svc->tag() != "SampledValueControl") continue;
    const std::string_view name = Attr(*svc, "name");
    const std::string prefix =
        fmt::format("Sampled Values block {}/{}/{}", ied_name, ld_inst, name);
    const std::string key = BlockKey(ld_inst, name);
    auto address = by_block.find(key);
    if (address == by_block.end()) {
      if (refused.count(key) == 0) {
        warnings.push_back(prefix +
                           " has no network address (SMV) in the SCD; it is not listened to");
      }
      continue;
    }
    std::optional<pyjson::Value> conf_rev = detail::ReadInteger(svc->GetOr("confRev", "0"), 10);
    std::optional<pyjson::Value> smp_rate =
        conf_rev ? detail::ReadInteger(svc->GetOr("smpRate", "0"), 10) : std::nullopt;
    std::optional<pyjson::Value> nof_asdu =
        smp_rate ? detail::ReadInteger(svc->GetOr("nofASDU", "1"), 10) : std::nullopt;
    if (!nof_asdu) {
      warnings.push_back(prefix +
                         " has an unreadable confRev, smpRate or nofASDU; it is not listened to");
      continue;
    }
    const std::optional<std::string_view> dat_set = svc->Get("datSet");
    const Element* dataset = nullptr;
    if (dat_set) {
      if (auto it = datasets.find(std::string(*dat_set)); it != datasets.end())
        dataset = it->second;
    }
    std::vector<const Element*> fcdas;
    if (dataset)
      detail::EachChild(*dataset, "FCDA", [&](const Element& f) { fcdas.push_back(&f); });
    SvChannels channels = dataset ? SvChannelsOf(fcdas) : SvChannels{};
    auto scales = pyjson::NewList();
    for (double s : channels.scales) scales->emplace_back(s);
    const pyjson::Object& a = *address->second;
    auto block = pyjson::NewObjectSize(17);
    block->Set("name", name)
        .Set("ld_inst", ld_inst)
        .Set("svcb_ref", fmt::format("{}/LLN0.{}", ld_name, name))
        .Set("sv_id", Attr(*svc, "smvID"))
        .Set("dataset", dat_set.value_or(""))
        .Set("dataset_ref", fmt::format("{}/LLN0${}", ld_name, dat_set.value_or("")))
        .Set("conf_rev", std::move(*conf_rev))
        .Set("smp_rate", std::move(*smp_rate))
        .Set("smp_mod", SmpModCode(svc->Get("smpMod")))
        .Set("nof_asdu", std::move(*nof_asdu))
        .Set("mac", *a.Find("mac"))
        .Set("app_id", *a.Find("app_id"))
        .Set("vlan_id", *a.Find("vlan_id"))
        .Set("layout", channels.names.empty() ? "raw" : "9-2LE")
        .Set("channels", detail::TextList(channels.names))
        .Set("scale", std::move(scales))
        .Set("members", static_cast<int64_t>(fcdas.size()));
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace scl
