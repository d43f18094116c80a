/*
 * Writes the health rows that compare an IED's SCD description with the device: data points,
 * datasets, report blocks and report settings. The ModelRowsInto part words the outcome of a
 * comparison made elsewhere, while ReportSettingRowsInto compares dataset and confRev itself,
 * block by block. Both append to rows that may already hold other checks. ModelRows and
 * ReportSettingRows wrap them for callers that want a new list.
 */
#include <fmt/format.h>

#include <algorithm>

#include "acquisition/health/detail.h"
#include "acquisition/health/health.h"

namespace acquisition::health {

using detail::Is;
using detail::TextOf;

namespace {

// Elements of a list, characters of a text, entries of an object; 0 for anything else.
size_t LengthOf(const Value& v) {
  if (v.IsList()) return pyjson::ListSize(v);  // a compact list stays compact
  if (const Object* o = v.GetObject()) return o->Len();
  if (const std::string* s = v.GetString()) {
    size_t n = 0;
    // Counts characters, not bytes, by leaving out UTF-8 continuation bytes.
    for (unsigned char c : *s) n += (c & 0xC0) != 0x80;
    return n;
  }
  return 0;
}

}  // namespace

std::string OrNone(const Value& v) { return pyv::Truthy(v) ? TextOf(v) : "(none)"; }

void detail::ModelRowsInto(Rows& rows, const Object* comparison, const Value& observed_at) {
  // One shared value serves all rows of this call.
  const Value shared_at = detail::Share(observed_at);
  auto add = [&](std::string_view area, const Value& item, std::string_view result,
                 const Value& message) {
    rows.Add(area, item, result, message, nullptr, shared_at, "mms_read");
  };
  const ObjectPtr summary = pyv::GetObj(comparison, "summary");
  const Value missing = pyv::GetOr(summary, "missing_on_device");
  const Value mismatch = pyv::GetOr(summary, "type_mismatch");
  const Value extra = pyv::GetOr(summary, "extra_on_device");
  // One row sums up the data points, and the worst finding wins. With 2 missing and 5 extra points
  // the row is a problem that names the 2 missing; the extra ones are not mentioned.
  if (pyv::Truthy(missing) || pyv::Truthy(mismatch)) {
    add("model", "Data points", "problem",
        fmt::format("{} SCD points are missing on the device and {} have another data type.",
                    TextOf(missing), TextOf(mismatch)));
  } else if (pyv::Truthy(extra)) {
    add("model", "Data points", "warning",
        fmt::format("The device has {} points the SCD does not describe. The SCD may be older "
                    "than the device configuration.",
                    TextOf(extra)));
  } else {
    add("model", "Data points", "ok",
        "Every SCD data point exists on the device with the same type.");
  }
  // Set by the first dataset that does not match, not by the presence of a dataset. An empty list
  // therefore also ends in the "ok" row.
  bool any_dataset = false;
  for (const Value& d : pyv::GetList(comparison, "datasets")) {
    const Object* dataset = d.GetObject();
    if (dataset == nullptr) continue;
    const Value status = pyv::GetOr(dataset, "status");
    if (Is(status, "match")) continue;
    any_dataset = true;
    // A status other than a match or a missing dataset is worded as differing members, with the
    // lengths of the two lists as counts.
    const std::string message =
        Is(status, "missing_on_device")
            ? std::string("This dataset is missing on the device.")
            : fmt::format("Members differ: {} missing and {} extra on the device.",
                          LengthOf(pyv::GetOr(dataset, "missing")),
                          LengthOf(pyv::GetOr(dataset, "extra")));
    add("datasets", pyv::GetOr(dataset, "ref"), "problem", message);
  }
  if (!any_dataset) add("datasets", "Datasets", "ok", "Every SCD dataset matches the device.");
  // Unlike datasets, report blocks that match add no row, not even a summary.
  for (const Value& r : pyv::GetList(comparison, "reports")) {
    const Object* report = r.GetObject();
    if (report == nullptr || Is(pyv::GetOr(report, "status"), "match")) continue;
    add("reports", pyv::GetOr(report, "ref"), "problem",
        "This report block is missing on the device.");
  }
}

ListPtr ModelRows(const Object* comparison, const Value& observed_at) {
  auto list = pyjson::NewList();
  detail::Rows rows(*list);
  detail::ModelRowsInto(rows, comparison, observed_at);
  return list;
}

void detail::ReportSettingRowsInto(Rows& rows, const Object& ied, const Object* rcbs) {
  // Null means the settings were not read at all, which is reported as not checked instead of ok.
  if (rcbs == nullptr) {
    rows.Add("report_settings", "Report blocks", "not_checked",
             "Polling access never reads report blocks, so their settings were not compared.",
             nullptr, Value(), "scd");
    return;
  }
  static const Value kMatch = detail::SharedText("Dataset and confRev match the SCD.");
  const Value checked_at = detail::Share(pyv::GetOr(rcbs, "checked_at"));
  const ObjectPtr blocks = pyv::GetObj(rcbs, "blocks");
  bool any_scd_block = false;
  // rows may already hold entries from earlier checks, so the test for "nothing compared" at the
  // end needs this starting size, not zero.
  const size_t first = rows.size();
  // Each side has its own buffer because both text views are in use at the same time.
  std::string scd_buffer, device_buffer;
  for (const Value& b : pyv::GetList(&ied, "reports")) {
    const Object* block = b.GetObject();
    if (block == nullptr) continue;
    any_scd_block = true;
    // Members gives pointers that are null for an absent key, which lets the code below tell an
    // absent conf_rev from one that is present.
    const auto [ref_value, scd_dataset_ref, scd_conf_rev] =
        pyjson::Members<3>(block, {"ref", "dataset_ref", "conf_rev"});
    const Value& ref = detail::OrNull(ref_value);
    const std::string* ref_text = ref.GetString();
    const Value* found = ref_text && blocks ? blocks->Find(*ref_text) : nullptr;
    const Object* device = found ? found->GetObject() : nullptr;
    // A block that is absent on the device, empty or unreadable is skipped without a row. If two
    // of three blocks are readable, two rows appear.
    if (!device || device->Len() == 0) continue;
    const auto [readable, device_dataset_value, device_conf_rev_value] =
        pyjson::Members<3>(device, {"readable", "dataset", "conf_rev"});
    if (!pyv::Truthy(detail::OrNull(readable))) continue;
    // A false-like SCD dataset becomes the empty text, so it can be compared with a device block
    // that has no dataset.
    const std::string_view scd_dataset =
        scd_dataset_ref && pyv::Truthy(*scd_dataset_ref) ? detail::TextView(*scd_dataset_ref, scd_buffer)
                                                         : "";
    const std::string_view device_dataset =
        device_dataset_value ? detail::TextView(*device_dataset_value, device_buffer) : "";
    const Value& device_conf_rev = detail::OrNull(device_conf_rev_value);
    // The message is written as Sentence would join its parts, in one text.
    std::string message;
    if (!detail::SameDollars(scd_dataset, device_dataset)) {
      detail::AppendDiffers(message, "Dataset", OrNone(detail::OrNull(device_dataset_value)),
                            scd_dataset.empty() ? std::string_view("(none)") : scd_dataset);
    }
    // confRev is compared just when the SCD block has one; otherwise there is nothing to hold the
    // device to.
    if (scd_conf_rev && !detail::Same(device_conf_rev, *scd_conf_rev)) {
      if (!message.empty()) message += "; ";
      // The name is capitalised when it opens the sentence. After a dataset difference the "; " is
      // already in the message, so it stays "confRev".
      detail::AppendDiffers(message, message.empty() ? "ConfRev" : "confRev",
                            TextOf(device_conf_rev), TextOf(*scd_conf_rev));
    }
    if (!message.empty()) {
      message += '.';
      std::vector<Object::Entry> scd_entries, detail_entries;
      scd_entries.reserve(2);
      scd_entries.push_back({"dataset", Value(scd_dataset)});
      scd_entries.push_back({"conf_rev", detail::OrNull(scd_conf_rev)});
      detail_entries.reserve(2);
      // The detail carries the device's whole block beside the two SCD values that were compared,
      // so a reader of the row can see both sides.
      detail_entries.push_back({"device", found->AsObject()});
      detail_entries.push_back({"scd", rows.Detail(std::move(scd_entries))});
      rows.Add("report_settings", ref, "problem", std::move(message),
               rows.Detail(std::move(detail_entries)), checked_at, "mms_read");
    } else {
      rows.Add("report_settings", ref, "ok", kMatch, nullptr, checked_at, "mms_read");
    }
  }
  // No row was added, so one summary row stands in for the blocks and the area is not left empty.
  if (rows.size() == first) {
    // Blocks that exist in the SCD but could not be read on the device were not compared:
    // calling that "ok" would turn an unchecked IED green.
    if (any_scd_block) {
      rows.Add("report_settings", "Report blocks", "not_checked", "No report blocks to compare.",
               nullptr, checked_at, "mms_read");
    } else {
      // The SCD describes no report blocks for this IED, so there was nothing to compare and ok is
      // correct.
      rows.Add("report_settings", "Report blocks", "ok", "No report blocks to compare.", nullptr,
               checked_at, "mms_read");
    }
  }
}

ListPtr ReportSettingRows(const Object& ied, const Object* rcbs) {
  auto list = pyjson::NewList();
  detail::Rows rows(*list);
  detail::ReportSettingRowsInto(rows, ied, rcbs);
  return list;
}

}  // namespace acquisition::health
