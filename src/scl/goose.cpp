// GOOSE control blocks of an IED: which blocks can be published, their objects and their
// model-text lines.
#include <fmt/format.h>

#include <algorithm>

#include "scl/blocks.h"
#include "scl/detail.h"
#include "scl/document.h"

namespace scl {
namespace {

using detail::Attr;

// The fields GooseControls takes over from the block's address object under the same names.
// GooseCfgLines reads them back from the finished block, so a renamed key has to change in both
// places.
constexpr std::string_view kAddressKeys[] = {"mac",           "app_id",   "vlan_id",
                                             "vlan_priority", "min_time", "max_time"};

}  // namespace

// The goID is written unquoted into the GC line, where spaces separate the fields and brackets,
// braces and semicolons are syntax, so none of these may occur in it. The limit of 129 counts code
// points, not bytes.
bool UsableGoID(std::string_view go_id) {
  return !go_id.empty() && detail::CodePoints(go_id) <= 129 && !detail::HasSpace(go_id) &&
         go_id.find_first_of("();{}") == std::string_view::npos;
}

// Trims and lowercases the attribute, so " Disabled " reads as "disabled". A missing attribute or
// any other value gives an empty string, which the callers here treat as not switched off.
std::string VendorFunction(const Element& e) {
  const std::string key = "{" + std::string(kVendorNamespace) + "}Function";
  const std::string value = detail::AsciiLower(detail::Trim(e.GetOr(key, "")));
  return value == "enabled" || value == "disabled" ? value : std::string();
}

// Takes each GSEControl of LN0 through a series of tests in file order. The first test that fails
// drops the block and leaves at most one note; a block that passes them all is returned as an
// object ready for GooseCfgLines.
std::vector<pyjson::ObjectPtr> GooseControls(const GooseScope& scope) {
  // Both lookup maps hold plain pointers to objects owned by the scope's vectors, so those vectors
  // must not change while this runs.
  std::unordered_map<std::string, const pyjson::Object*> addresses;
  for (const pyjson::ObjectPtr& a : scope.addresses) {
    addresses[BlockKey(a->Find("ld_inst")->AsString(), a->Find("cb_name")->AsString())] = a.get();
  }
  std::unordered_map<std::string, const pyjson::Object*> datasets;
  for (const pyjson::ObjectPtr& d : scope.datasets) datasets[d->Find("name")->AsString()] = d.get();

  std::vector<pyjson::ObjectPtr> out;
  for (const auto& gc : scope.ln0.children()) {
    if (gc->tag() != "GSEControl") continue;
    const std::string_view name = Attr(*gc, "name");
    // This only records the reason, and only if the caller asked for notes. It does not skip the
    // block, so each use needs its own continue.
    auto refuse = [&](std::string_view note) {
      if (scope.notes) {
        scope.notes->push_back(
            fmt::format("GOOSE block {}/{}/{}{}", scope.ied_name, scope.ld_inst, name, note));
      }
    };
    // A missing type attribute counts as GOOSE; only a type that is present and different is
    // refused.
    if (const std::optional<std::string_view> type = gc->Get("type"); type && *type != "GOOSE") {
      refuse(fmt::format(" is {}; only GOOSE is published", *type));
      continue;
    }
    if (VendorFunction(*gc) == "disabled") {
      refuse(
          " is switched off in the file (vendor Function=Disabled), so it is not sent, like on "
          "the real device");
      continue;
    }
    const std::string dataset_name(Attr(*gc, "datSet"));
    auto ds = datasets.find(dataset_name);
    if (ds == datasets.end()) {
      // A name in unusable belongs to a data set that already has a note of its own, so the text
      // points there instead of saying that none exists.
      if (scope.unusable && scope.unusable->count(dataset_name) != 0) {
        refuse(fmt::format(
            " uses dataset {}, which could not be used (see the dataset note), so it is not "
            "published",
            dataset_name));
      } else {
        refuse(" has no dataset in this logical device, so it is not published");
      }
      continue;
    }
    const std::string block_key = BlockKey(scope.ld_inst, name);
    auto address = addresses.find(block_key);
    if (address == addresses.end()) {
      // A block whose key is in refused is dropped here without a further note; only one that
      // simply has no address gets the message.
      if (!(scope.refused && scope.refused->count(block_key) != 0)) {
        refuse(
            " has no network address (GSE) in the SCD Communication section, so it is not "
            "published");
      }
      continue;
    }
    // The block name goes into its model line as it stands, so it must be a plain name.
    if (!IsIdentifier(name)) {
      refuse(" has a name the native engine cannot represent; not published");
      continue;
    }
    const std::string gocb_ref = fmt::format("{}/LLN0$GO${}", scope.ld_name, name);
    const std::string_view app_id = Attr(*gc, "appID");
    // Without an appID the block's reference serves as goID: device IED1LD0 and block gcb1 give
    // "IED1LD0/LLN0$GO$gcb1". The test below covers this fallback too, so a very long reference
    // can also be refused.
    const std::string go_id = app_id.empty() ? gocb_ref : std::string(app_id);
    if (!UsableGoID(go_id)) {
      refuse(" has a goID the native engine cannot represent; not published");
      continue;
    }
    // A missing confRev is read as 0, while one that is present but is no integer refuses the
    // block.
    std::optional<pyjson::Value> conf_rev = detail::ReadInteger(gc->GetOr("confRev", "0"), 10);
    if (!conf_rev) {
      refuse(" has an unreadable confRev; not published");
      continue;
    }
    // Room for the six address fields and the nine set below. An address field that the address
    // lacks is stored as null, which GooseCfgLines later writes as -1.
    auto block = pyjson::NewObjectSize(15);
    for (std::string_view key : kAddressKeys) {
      const pyjson::Value* v = address->second->Find(key);
      block->Set(key, v ? *v : pyjson::Value());
    }
    // The member list is a new list built from the data set's one, so blocks that share a data set
    // do not share the list object.
    block->Set("name", name)
        .Set("ld_inst", scope.ld_inst)
        .Set("gocb_ref", gocb_ref)
        .Set("go_id", go_id)
        .Set("dataset", dataset_name)
        .Set("dataset_ref", fmt::format("{}/LLN0${}", scope.ld_name, dataset_name))
        .Set("conf_rev", std::move(*conf_rev))
        .Set("fixed_offs", Attr(*gc, "fixedOffs") == "true")
        .Set("members", pyjson::NewList(*ds->second->Find("members")->AsList()));
    out.push_back(std::move(block));
  }
  return out;
}

// Returns the opening line, the address line and the closing brace separately, in the order they
// must be written. Typical results are "GC(gcb1 ID1 ds1 1 0 4 1000){" and "PA(4 0 4096
// 010ccd010001);", where the VLAN priority comes before the VLAN id.
std::array<std::string, 3> GooseCfgLines(const pyjson::Object& block) {
  auto number = [&](std::string_view key) {
    const pyjson::Value* v = block.Find(key);
    // The fields are told apart by position alone, so an absent number needs a placeholder;
    // leaving it out would shift those after it.
    return v == nullptr || v->IsNull() ? std::string("-1") : PyStr(*v);
  };
  std::string mac = detail::AsciiLower(block.Find("mac")->AsString());
  // The line takes the address as bare lowercase digits: "01-0C-CD-01-00-01" becomes
  // "010ccd010001".
  mac.erase(std::remove(mac.begin(), mac.end(), '-'), mac.end());
  return {
      fmt::format("GC({} {} {} {} {} {} {}){{", block.Find("name")->AsString(),
                  block.Find("go_id")->AsString(), block.Find("dataset")->AsString(),
                  number("conf_rev"), block.Find("fixed_offs")->AsBool() ? "1" : "0",
                  number("min_time"), number("max_time")),
      fmt::format("PA({} {} {} {});", number("vlan_priority"), number("vlan_id"), number("app_id"),
                  mac),
      "}",
  };
}

}  // namespace scl
