// Operable data objects: the SPC/DPC check, the typed-control classes with their shapes, the
// skip predicate of the typed-control walk, and the walk itself.
#include <fmt/format.h>

#include "scl/detail.h"
#include "scl/document.h"
#include "scl/model.h"

namespace scl {
namespace {

// Where the parts of one typed-control class live below its data object.
struct Shape {
  std::string_view cdc;
  std::string_view feedback;
  std::string_view feedback_kind;
  std::string_view ctl_val;
  std::string_view ctl_kind;
  std::string_view value_kind;
  std::string_view min_ref;  // empty: none
  std::string_view max_ref;
  std::string_view step_ref;
  bool pos_limits;
  std::string_view trans_ind;
};

constexpr Shape kShapes[] = {
    {"INC", ".stVal", "INT32", ".Oper.ctlVal", "INT32", "int", ".minVal", ".maxVal", ".stepSize",
     false, ""},
    {"ENC", ".stVal", "Enum", ".Oper.ctlVal", "Enum", "enum", "", "", "", false, ""},
    {"APC", ".mxVal.f", "FLOAT32", ".Oper.ctlVal.f", "FLOAT32", "float", ".minVal.f", ".maxVal.f",
     ".stepSize.f", false, ""},
    {"BAC", ".mxVal.f", "FLOAT32", ".Oper.ctlVal", "Tcmd", "step", ".minVal.f", ".maxVal.f",
     ".stepSize.f", false, ""},
    {"BSC", ".valWTr.posVal", "INT8", ".Oper.ctlVal", "Tcmd", "step", ".minVal", ".maxVal", "",
     true, ".valWTr.transInd"},
    {"ISC", ".valWTr.posVal", "INT8", ".Oper.ctlVal", "INT8", "int", ".minVal", ".maxVal", "", true,
     ".valWTr.transInd"},
};

const Shape* ShapeOf(std::string_view cdc) {
  for (const Shape& s : kShapes) {
    if (s.cdc == cdc) return &s;
  }
  return nullptr;
}

using Record = SignalTable::Record;

const pyjson::Value* ValueOf(const Record* signal) {
  return signal == nullptr ? nullptr : &signal->value;
}

std::string_view KindText(const Record* signal) {
  return signal == nullptr ? std::string_view() : std::string_view(*signal->kind);
}

// A control model that offers no command: absent, null, false, 0, 0.0 or "".
bool IsStatusOnly(const pyjson::Value* v) {
  if (v == nullptr || v->IsNull()) return true;
  if (const bool* b = v->GetBool()) return !*b;
  if (const int64_t* i = v->GetInt()) return *i == 0;
  if (const double* f = v->GetFloat()) return *f == 0.0;
  if (const std::string* s = v->GetString()) return s->empty();
  return false;
}

// A signal value that counts as a number for limits and steps (a 64-bit integer or a float).
std::optional<double> SignalNumber(const Record* signal) {
  const pyjson::Value* v = ValueOf(signal);
  if (v == nullptr) return std::nullopt;
  if (const int64_t* i = v->GetInt()) return static_cast<double>(*i);
  if (const double* f = v->GetFloat()) return *f;
  return std::nullopt;
}

std::string Join(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

}  // namespace

bool IsTypedClass(std::string_view cdc) { return ShapeOf(cdc) != nullptr; }

void Builder::Control(const Element& type, const std::string& ref) {
  const Record* model = Signal(Join(ref, ".ctlModel"));
  if (model == nullptr || IsStatusOnly(&model->value)) return;
  const std::string_view cdc = detail::Attr(type, "cdc");
  const bool spc_dpc = cdc == "SPC" || cdc == "DPC";
  const Record* status = Signal(Join(ref, ".stVal"));
  if (status == nullptr) {
    if (spc_dpc) notes_.without_status.push_back(ref);
    return;
  }
  const std::string_view kind = KindText(status);
  if (kind != "BOOLEAN" && kind != "Dbpos") {
    if (!spc_dpc || reported_.count(ref) != 0) return;
    notes_.undefined_types.push_back(fmt::format("{} ({}: stVal is {})", ref, cdc, kind));
    reported_.insert(ref);
    return;
  }
  const Record* ctl_val = Signal(Join(ref, ".Oper.ctlVal"));
  const bool consistent =
      ((cdc == "SPC" && kind == "BOOLEAN") || (cdc == "DPC" && kind == "Dbpos")) &&
      ctl_val != nullptr && KindText(ctl_val) == "BOOLEAN";
  if (!consistent) {
    control_warnings_.push_back(fmt::format(
        "Control {} is not exposed: expected a consistent SPC/DPC Boolean control model", ref));
    reported_.insert(ref);
    return;
  }
  const Record* sbo = Signal(Join(ref, ".sboTimeout"));
  auto control = pyjson::NewObjectSize(8);
  control->Set("ref", ref)
      .Set("status", pyjson::Value(status->ref))
      .Set("cdc", cdc)
      .Set("ctl_val_kind", *ctl_val->kind)
      .Set("model", model->value)
      .Set("sbo_timeout_ms", sbo ? sbo->value : pyjson::Value(int64_t{0}))
      .Set("delay_ms", int64_t{0})
      .Set("blocked", false);
  controls_.push_back(std::move(control));
}

void Builder::Note(const std::string& ref, std::string_view cdc, std::string_view path,
                   std::string_view kind) {
  if (!reported_.insert(ref).second) return;
  notes_.undefined_types.push_back(
      fmt::format("{} ({}: {} is {})", ref, cdc, path.substr(1), kind));
}

void Builder::ExtendedControl(const Element& type, const std::string& ref) {
  const std::string_view cdc = detail::Attr(type, "cdc");
  const Shape* shape = ShapeOf(cdc);
  if (shape == nullptr) return;
  const Record* model = Signal(Join(ref, ".ctlModel"));
  if (model == nullptr || IsStatusOnly(&model->value)) return;
  const Record* feedback = Signal(Join(ref, shape->feedback));
  if (feedback == nullptr) {
    notes_.without_status.push_back(ref);
    return;
  }
  const Record* ctl_val = Signal(Join(ref, shape->ctl_val));
  if (ctl_val == nullptr) return Note(ref, cdc, shape->ctl_val, "missing");
  if (KindText(feedback) != shape->feedback_kind) {
    return Note(ref, cdc, shape->feedback, KindText(feedback));
  }
  if (KindText(ctl_val) != shape->ctl_kind)
    return Note(ref, cdc, shape->ctl_val, KindText(ctl_val));

  // Limits: both present, numbers and strictly increasing; else the step-position default.
  pyjson::Value min, max;
  bool have_limits = false;
  if (!shape->min_ref.empty()) {
    const Record* lo = Signal(Join(ref, shape->min_ref));
    const Record* hi = Signal(Join(ref, shape->max_ref));
    const std::optional<double> lo_v = SignalNumber(lo), hi_v = SignalNumber(hi);
    if (lo_v && hi_v && *lo_v < *hi_v) {
      min = lo->value;
      max = hi->value;
      have_limits = true;
    }
  }
  if (!have_limits && shape->pos_limits) {
    min = int64_t{-64};
    max = int64_t{63};
  }
  pyjson::Value step;
  if (shape->pos_limits) {
    step = int64_t{1};
  } else if (!shape->step_ref.empty()) {
    const Record* s = Signal(Join(ref, shape->step_ref));
    if (std::optional<double> v = SignalNumber(s); v && *v > 0) step = s->value;
  }
  pyjson::ObjectPtr labels;
  if (shape->value_kind == "enum") {
    const pyjson::ObjectPtr& v_enums = signals_->enums(*ctl_val);
    labels = v_enums->Len() > 0 ? v_enums : signals_->enums(*feedback);
  }
  if (!labels) labels = pyjson::NewObject();
  pyjson::Value trans_ind;
  if (!shape->trans_ind.empty()) {
    std::string path = Join(ref, shape->trans_ind);
    if (Signal(path)) trans_ind = std::move(path);
  }
  const Record* sbo = Signal(Join(ref, ".sboTimeout"));
  const pyjson::Value* sbo_value = ValueOf(sbo);

  auto typed = pyjson::NewObjectSize(13);
  typed->Set("ref", ref)
      .Set("status", pyjson::Value(feedback->ref))
      .Set("cdc", cdc)
      .Set("ctl_val_kind", KindText(ctl_val))
      .Set("ctl_val_ref", pyjson::Value(ctl_val->ref))
      .Set("value_kind", shape->value_kind)
      .Set("model", model->value)
      .Set("sbo_timeout_ms",
           sbo ? (sbo_value ? *sbo_value : pyjson::Value()) : pyjson::Value(int64_t{0}))
      .Set("min", std::move(min))
      .Set("max", std::move(max))
      .Set("step", std::move(step))
      .Set("labels", std::move(labels))
      .Set("trans_ind", std::move(trans_ind));
  typed_controls_.push_back(std::move(typed));
}

bool TypedHolders::Holds(std::string_view tag, std::optional<std::string_view> id, int depth) {
  const std::string key = detail::TypeKey(tag, id);
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  const Element* type = types_.Find(tag, id);
  if (type == nullptr || depth > 32) return true;
  bool answer = IsTypedClass(detail::Attr(type, "cdc"));
  for (const auto& child : type->children()) {
    if (answer) break;
    if (child->tag() == "SDO") answer = Holds("DOType", child->Get("type"), depth + 1);
  }
  known_[key] = answer;
  return answer;
}

void WalkObjects(Builder& builder, const Element& server, std::string_view ied_name) {
  for (const auto& ld : server.children()) {
    if (ld->tag() != "LDevice") continue;
    const std::string ld_name = LDName(*ld, ied_name);
    for (const auto& ln : ld->children()) {
      if (ln->tag() != "LN" && ln->tag() != "LN0") continue;
      const Element& type = builder.Declaration("LNodeType", ln->Get("lnType"));
      const std::string path = ld_name + "/" + LNName(*ln);
      for (const auto& d : type.children()) {
        if (d->tag() != "DO") continue;
        if (builder.skip() && builder.skip()->Skip(*d)) continue;
        builder.DataObject(*d, path, detail::ChildNamed(ln, "DOI", d->Get("name")), 0);
      }
    }
  }
}

}  // namespace scl
