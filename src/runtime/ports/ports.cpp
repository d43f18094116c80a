#include "runtime/ports/ports.h"

namespace runtime::ports {

namespace {

std::vector<RefValue> Convert(const std::vector<acquisition::RefValue>& values) {
  std::vector<RefValue> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back({v.Ref, v.Value});
  return out;
}

}  // namespace

bool Values::Has(const std::string& ied_id) { return values_.Has(ied_id); }

std::optional<acquisition::Values::Stored> Values::Get(const std::string& ied_id,
                                                       const std::string& ref) {
  auto live = values_.Get(ied_id, ref);
  if (!live) return std::nullopt;
  return Stored{live->value, live->live};
}

void Values::SetLive(const std::string& ied_id, const std::vector<acquisition::RefValue>& values) {
  values_.SetLive(ied_id, Convert(values));
}

void Values::MarkStale(const std::string& ied_id) { values_.MarkStale(ied_id); }

void Samples::Apply(const std::string& ied_id, const std::vector<acquisition::RefValue>& values,
                    const std::string& source) {
  c_.ApplySamples(ied_id, Convert(values), source);
}

void Equipment::PublishChanged(const std::vector<acquisition::PointKey>& points) {
  std::vector<PointKey> keys;
  keys.reserve(points.size());
  for (const auto& p : points) keys.emplace_back(p.IED, p.Ref);
  c_.PublishChanged(keys);
}

acquisition::StartWorker StartWorker() { return acquisition::NativeStart(); }

std::optional<Signal> Gateway::GetSignal(const std::string& ied_id, const std::string& ref) {
  auto record = c_.Record(ied_id, ref);
  if (!record) return std::nullopt;
  return Signal{record->value, record->quality_ref, record->timestamp_ref, record->live};
}

std::function<void()> Gateway::Subscribe(std::function<void(const Change&)> callback) {
  return c_.Subscribe(
      [callback = std::move(callback)](const std::string& ied_id, const std::string& ref) {
        callback(Change{ied_id, ref});
      });
}

TypedCommand CommandOf(const TypedRequest& request) {
  TypedCommand command;
  command.ied_id = request.ied_id;
  command.ref = request.ref;
  command.value = request.value;
  command.options.test = request.test;
  command.options.interlock_check = false;
  command.options.synchro_check = false;
  command.options.or_cat = request.or_cat;
  command.options.or_ident = request.or_ident;
  return command;
}

}  // namespace runtime::ports
