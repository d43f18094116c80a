#include "liveapi/area.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "acquisition/health/health.h"
#include "acquisition/pyv/pyv.h"
#include "acquisition/signalindex/signalindex.h"
#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/disposition.h"
#include "httpapi/media_type.h"
#include "httpapi/respond.h"
#include "pycompat/pycompat.h"
#include "realcmd/realcmd.h"
#include "typedcmd/typedcmd.h"

namespace liveapi {

namespace pyv = acquisition::pyv;
namespace si = acquisition::signalindex;
using httpapi::Request;
using httpapi::ResponseWriter;
using pyjson::Object;
using pyv::O;

namespace {

// A value that cannot be used where the route needs an object or a reference: a refusal of the
// request (400).
class PlainError : public httpapi::BodyShapeError {
 public:
  using httpapi::BodyShapeError::BodyShapeError;
};

constexpr size_t kMaxReadRefs = 500;

// The text of a CSV cell: nothing for absent or null, a text as it is, else its printed form.
std::string CellText(const Value* v) {
  if (v == nullptr || v->IsNull()) return {};
  if (v->IsString()) return v->AsString();
  return pyv::Repr(*v);
}

// The lower-case media type of a Content-Type value, parameters dropped (and not judged).
std::optional<std::string> MediaTypeOf(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  auto parsed = httpapi::ParseMediaType(type);
  if (!parsed) return std::nullopt;
  return parsed->type;
}

// The reader of the runtime's current values of one IED for the search.
class RuntimeValues final : public si::ValueReader {
 public:
  RuntimeValues(std::shared_ptr<Values> values, std::string id)
      : values_(std::move(values)), id_(std::move(id)) {}
  std::optional<Value> Read(const std::string& ref) override {
    auto got = values_->Get(id_, ref);
    if (!got) return std::nullopt;
    return got->value;
  }

 private:
  std::shared_ptr<Values> values_;
  std::string id_;
};

}  // namespace

namespace detail {

void WriteError(ResponseWriter& w, const std::exception_ptr& error) {
  const std::exception* e = apperr::Held(error);
  // A body over the area's limit, or one of the wrong shape: httpapi's own answer.
  if (const auto* http = dynamic_cast<const httpapi::HTTPError*>(e)) {
    httpapi::WriteMessage(w, http->code(), http->description());
    return;
  }
  const apperr::Error* found = e ? apperr::Find(*e) : nullptr;
  if (found == nullptr) {
    httpapi::WriteMessage(w, 500, httpapi::kInternalErrorText);
    return;
  }
  switch (found->kind()) {
    case apperr::Kind::kCoded: {
      const auto& details = found->details();
      Value d = details && pyjson::Truthy(*details) ? *details : Value(pyjson::NewList());
      httpapi::WriteJSON(w, found->code() == "conflict" ? 409 : 400,
                         O({"code", found->code(), "details", d, "error", found->message()}));
      return;
    }
    case apperr::Kind::kUnavailable:
      httpapi::WriteMessage(w, 503, found->message());
      return;
    default:
      httpapi::WriteMessage(w, 400, found->message());
  }
}

std::optional<Value> SilentJSON(Request& request) {
  const std::string* ct = request.headers.Get("Content-Type");
  if (ct == nullptr) return std::nullopt;
  auto type = MediaTypeOf(*ct);
  if (!type) return std::nullopt;
  const bool json = *type == "application/json" ||
                    (type->starts_with("application/") && type->ends_with("+json"));
  if (!json) return std::nullopt;
  std::string bytes;
  try {
    bytes = httpapi::detail::ReadBodyLimited(request, httpapi::kMaxAreaBodyBytes);
  } catch (const httpapi::HTTPError& e) {
    // Too large is answered at once (413, before the body is read); a broken read is no body.
    if (e.code() == httpapi::ErrTooLarge().code()) throw;
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (!pycompat::IsValidUTF8(bytes)) return std::nullopt;
  try {
    Value v = pyjson::Decode(bytes);
    if (v.IsNull()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

ObjectPtr Body(Request& request) {
  auto v = SilentJSON(request);
  if (!v || !pyjson::Truthy(*v)) return pyjson::NewObject();
  if (v->IsObject()) return v->AsObject();
  throw PlainError();
}

void WriteDownload(ResponseWriter& w, std::string_view content_type, const std::string& disposition,
                   std::string_view text) {
  w.Header().Set("Content-Disposition", disposition);
  httpapi::WriteBody(w, 200, std::string(content_type) + "; charset=utf-8", text);
}

}  // namespace detail

class Area::Handlers {
 public:
  explicit Handlers(Deps deps) : deps_(std::move(deps)) {}

  // Runs fn and answers whatever it throws through the area's mapping.
  httpapi::Handler Wrap(void (Handlers::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& r) {
      try {
        (this->*fn)(w, r);
      } catch (const httpapi::AbortHandler&) {
        throw;
      } catch (...) {
        detail::WriteError(w, std::current_exception());
      }
    };
  }

  void Live(ResponseWriter& w, Request&) { httpapi::WriteJSON(w, 200, deps_.live->Status()); }

  ObjectPtr ComparisonOf(const std::string& id) {
    auto session = deps_.live->SessionOf(id);
    ObjectPtr status = session->Status();
    if (ObjectPtr c = pyv::GetObj(status, "comparison")) return c;
    throw apperr::ValueError(
        "The comparison is ready after Trevalinor has connected to the device and read its model");
  }

  void Comparison(ResponseWriter& w, Request& r) {
    httpapi::WriteJSON(w, 200, ComparisonOf(r.PathValue("key")));
  }

  void ComparisonCSV(ResponseWriter& w, Request& r) {
    const std::string key = r.PathValue("key");
    ObjectPtr c = ComparisonOf(key);
    std::string text = "reference,fc,result,scd_type,device_type\r\n";
    auto or_empty = [](const Value* v) -> const Value* {
      return v != nullptr && pyjson::Truthy(*v) ? v : nullptr;
    };
    // The rows are read one at a time from what the comparison keeps: a device's many points
    // beyond its SCD are made into row objects only while each is written.
    pyjson::ForEachItem(pyv::GetOr(c, "signals"), [&](const Value& item) {
      if (!item.IsObject()) return true;
      const Object& o = *item.AsObject();
      const Value* cells[] = {o.Find("ref"), o.Find("fc"), o.Find("category"),
                              or_empty(o.Find("scd_type")), or_empty(o.Find("device_type"))};
      for (size_t i = 0; i < 5; ++i) {
        if (i > 0) text += ',';
        text += acquisition::health::CSVField(CellText(cells[i]));
      }
      text += "\r\n";
      return true;
    });
    ObjectPtr ied = deps_.find_ied(key);
    const std::string name = pyv::TextOf(pyv::GetOr(ied, "name"));
    // The name goes through the header quoting of every download, so that an IED name with
    // quotes, semicolons or line breaks cannot change the header.
    detail::WriteDownload(w, "text/csv",
                          httpapi::ContentDisposition("attachment", name + "-scd-vs-device.csv"),
                          text);
  }

  void Controls(ResponseWriter& w, Request& r) {
    auto session = deps_.live->SessionOf(r.PathValue("key"));
    ObjectPtr check = session->Controls();
    if (!check) {
      throw apperr::ValueError(
          "The command check is ready after Trevalinor has connected to the device");
    }
    httpapi::WriteJSON(w, 200, check);
  }

  void Read(ResponseWriter& w, Request& r) {
    const std::string key = r.PathValue("key");
    ObjectPtr b = detail::Body(r);
    const Value* refs = b->Find("refs");
    if (refs == nullptr || !refs->IsList() || refs->AsList()->empty() ||
        refs->AsList()->size() > kMaxReadRefs) {
      throw apperr::ValueError("Send between 1 and 500 references to read");
    }
    ObjectPtr ied = deps_.find_ied(key);
    si::IndexPtr index = signals_.For(ied);
    List items;
    for (const Value& ref : *refs->AsList()) {
      if (ref.IsString()) {
        ObjectPtr signal = index->SignalObject(ref.AsString());
        if (!signal) continue;
        items.push_back(O({"ref", ref, "fc", pyv::GetOr(signal, "fc")}));
      } else if (ref.IsObject() || ref.IsList()) {
        throw PlainError("A reference to read must be a text");
      }
    }
    auto session = deps_.live->SessionOf(key);
    ObjectPtr result = session->Read(items, "live_poll");
    auto values = pyjson::NewObject();
    if (deps_.values && deps_.values->Has(key)) {
      for (const Value& ref : *refs->AsList()) {
        const std::string text = ref.IsString() ? ref.AsString() : std::string();
        if (auto got = deps_.values->Get(key, text)) {
          values->Set(text, O({"value", got->value, "live_state", got->live_state}));
        }
      }
    }
    httpapi::WriteJSON(w, 200, O({"values", values, "errors", pyv::GetOr(result, "errors")}));
  }

  static bool ExactlyTrue(const Object& b, std::string_view key) {
    const Value* v = b.Find(key);
    return v != nullptr && v->IsBool() && v->AsBool();
  }

  void Operate(ResponseWriter& w, Request& r) {
    ObjectPtr b = detail::Body(r);
    const std::string& ref = pyv::GetStr(b, "ref");
    const Value* value = b->Find("value");
    ObjectPtr reply = deps_.commands->Operate(r.PathValue("key"), ref, value ? *value : Value(),
                                              ExactlyTrue(*b, "confirm"));
    httpapi::WriteJSON(w, 200, reply);
  }

  void Command(ResponseWriter& w, Request& r) {
    ObjectPtr b = detail::Body(r);
    typedcmd::Options options = typedcmd::ParseOptions(pyv::GetOr(b, "options"));
    const Value* value = b->Find("value");
    ObjectPtr reply =
        deps_.commands->Command(r.PathValue("key"), pyv::GetStr(b, "action"), pyv::GetStr(b, "ref"),
                                value ? std::optional<Value>(*value) : std::nullopt, options,
                                ExactlyTrue(*b, "confirm"), ExactlyTrue(*b, "selected"));
    httpapi::WriteJSON(w, 200, reply);
  }

  void Overlay(const std::string& id, const Value* list) {
    if (list == nullptr || !list->IsList()) return;
    for (const Value& item : *list->AsList()) {
      if (!item.IsObject()) continue;
      const ObjectPtr& o = item.AsObject();
      auto got = deps_.values->Get(id, pyv::GetStr(o, "ref"));
      if (!got) continue;
      o->Set("value", got->value);
      if (!got->live_state.IsNull()) o->Set("live_state", got->live_state);
    }
  }

  void ListSignals(ResponseWriter& w, Request& r) {
    const std::string id = r.PathValue("ied_id");
    ObjectPtr ied = deps_.find_ied(id);
    std::unique_ptr<RuntimeValues> reader;
    if (deps_.values && deps_.values->Has(id)) {
      reader = std::make_unique<RuntimeValues>(deps_.values, id);
    }
    si::Query query = si::ParseQuery(si::ParseArgs(r.raw_query));
    if (query.NeedsClasses() && deps_.data_classes) {
      try {
        query.classes = deps_.data_classes(*ied);
      } catch (...) {
        query.classes = nullptr;
      }
    }
    ObjectPtr result = signals_.For(ied)->Search(reader.get(), query);
    if (reader) {
      Overlay(id, result->Find("items"));
      Overlay(id, result->Find("suggested"));
    }
    httpapi::WriteJSON(w, 200, result);
  }

  void TestMode(ResponseWriter& w, Request& r) {
    auto v = detail::SilentJSON(r);
    Value request = v && pyjson::Truthy(*v) ? *v : Value(pyjson::NewObject());
    httpapi::WriteJSON(w, 200, deps_.test_mode(r.PathValue("key"), request));
  }

  const std::shared_ptr<liveapi::Station>& Station() const { return deps_.station; }
  const std::function<ObjectPtr(const std::string&)>& FindIED() const { return deps_.find_ied; }
  const std::shared_ptr<liveapi::Values>& Values() const { return deps_.values; }

 private:
  const Deps deps_;
  si::Cache signals_;
};

Area::Area(Deps deps) : handlers_(std::make_shared<Handlers>(std::move(deps))) {}

std::vector<api::Route> Area::Routes() {
  auto* h = handlers_.get();
  auto keep = handlers_;
  auto route = [&](std::string method, std::string pattern,
                   void (Handlers::*fn)(ResponseWriter&, Request&), bool polled) {
    httpapi::Handler inner = h->Wrap(fn);
    return api::Route{std::move(method), std::move(pattern),
                      [keep, inner](ResponseWriter& w, Request& r) { inner(w, r); }, polled};
  };
  std::vector<api::Route> out = {
      route("GET", "/api/v1/live", &Handlers::Live, true),
      route("GET", "/api/v1/live/{key}/comparison", &Handlers::Comparison, false),
      route("GET", "/api/v1/live/{key}/comparison.csv", &Handlers::ComparisonCSV, false),
      route("GET", "/api/v1/live/{key}/controls", &Handlers::Controls, false),
      route("POST", "/api/v1/live/{key}/operate", &Handlers::Operate, false),
      route("POST", "/api/v1/live/{key}/command", &Handlers::Command, false),
      route("POST", "/api/v1/live/{key}/read", &Handlers::Read, false),
  };
  const api::Route signals =
      route("GET", "/api/v1/ieds/{ied_id}/signals", &Handlers::ListSignals, false);
  const api::Route test_mode =
      route("PUT", "/api/v1/ieds/{key}/test-mode", &Handlers::TestMode, false);
  if (!h->Station()) {
    out.push_back(signals);
    out.push_back(test_mode);
    return out;
  }
  // The GOOSE messages look IEDs and values up as the rest of the area does, unless the
  // station views bring their own.
  Station station = *h->Station();
  if (!station.find_ied) station.find_ied = h->FindIED();
  if (!station.values) station.values = h->Values();
  auto append = [&out](std::vector<api::Route> routes) {
    out.insert(out.end(), routes.begin(), routes.end());
  };
  out.push_back(detail::GooseRoute(station));
  out.push_back(detail::LinksRoute(station));
  append(detail::StationRoutes(station, 0, 2));  // mms/access, sv
  append(detail::ShareRoutes(station));
  append(detail::StationRoutes(station, 2, 6));  // health, refresh, CSV, report
  out.push_back(signals);
  out.push_back(test_mode);
  out.push_back(detail::MessagesRoute(station));
  out.push_back(detail::MembersRoute(station));
  out.push_back(detail::MessagesByQueryRoute(station));
  return out;
}

}  // namespace liveapi
