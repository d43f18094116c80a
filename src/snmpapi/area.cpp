#include "snmpapi/area.h"

#include <fmt/format.h>

#include <utility>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/disposition.h"
#include "httpapi/respond.h"
#include "snmp/model/model.h"
#include "snmp/proto/oid.h"
#include "snmp/service/config.h"

namespace snmpapi {

using httpapi::Request;
using nlohmann::json;
using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;
using snmp::service::Service;
namespace model = snmp::model;
namespace binder = snmp::model::binder;

namespace detail {

void NotUnderstood(const std::exception& e) {
  std::string text = e.what();
  // The JSON reader's texts begin with its own exception id, which says nothing to a user.
  if (text.starts_with("[json.exception.")) {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  throw apperr::ValueError("The request was not understood: " + text);
}

}  // namespace detail

namespace {

// The DOM reader with every object key folded to lower case as it is read, which stops at the
// value past kMaxBodyValues. The value under the key path `skip` (keys of nested objects from
// the top, in lower case) is read past without being built or counted.
class LowerKeys : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  LowerKeys(json& root, const std::vector<std::string_view>& skip)
      : Base(root, true), skip_(skip) {}
  bool key(std::string& k) {
    for (char& c : k) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (skipping_ > 0) return true;
    // The path matches so far when every container above is an object entered by its key.
    if (!skip_.empty() && matched_ == depth_ - 1 && depth_ <= skip_.size() &&
        k == skip_[depth_ - 1]) {
      if (depth_ == skip_.size()) {
        skip_next_ = true;
        return true;
      }
      pending_ = depth_;
    }
    return Base::key(k);
  }
  bool null() { return Skipped() || (Count() && Base::null()); }
  bool boolean(bool v) { return Skipped() || (Count() && Base::boolean(v)); }
  bool number_integer(json::number_integer_t v) {
    return Skipped() || (Count() && Base::number_integer(v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return Skipped() || (Count() && Base::number_unsigned(v));
  }
  bool number_float(json::number_float_t v, const std::string& s) {
    return Skipped() || (Count() && Base::number_float(v, s));
  }
  bool string(std::string& v) { return Skipped() || (Count() && Base::string(v)); }
  bool binary(json::binary_t& v) { return Skipped() || (Count() && Base::binary(v)); }
  bool start_object(std::size_t n) {
    if (Opened()) return true;
    ++depth_;
    if (pending_ == depth_ - 1 && pending_ > 0) matched_ = pending_;
    pending_ = 0;
    return Count() && Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    if (Opened()) return true;
    ++depth_;
    pending_ = 0;
    return Count() && Base::start_array(n);
  }
  bool end_object() { return Closed() || EndContainer(true); }
  bool end_array() { return Closed() || EndContainer(false); }
  bool over() const { return values_ > kMaxBodyValues; }

 private:
  bool Count() { return ++values_ <= kMaxBodyValues; }
  // A scalar of the skipped value, or the skipped value itself when it is a scalar.
  bool Skipped() {
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    pending_ = 0;
    return skipping_ > 0;
  }
  bool Opened() {
    if (skip_next_) {
      skip_next_ = false;
      skipping_ = 1;
      return true;
    }
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    return false;
  }
  bool Closed() {
    if (skipping_ == 0) return false;
    --skipping_;
    return true;
  }
  bool EndContainer(bool object) {
    if (matched_ == depth_ - 1 && matched_ > 0) --matched_;
    --depth_;
    return object ? Base::end_object() : Base::end_array();
  }

  size_t values_ = 0;
  const std::vector<std::string_view> skip_;
  size_t depth_ = 0;    // containers open (and built)
  size_t matched_ = 0;  // how many of them were entered along the skip path
  size_t pending_ = 0;  // the depth whose key along the path was just read; 0 = none
  bool skip_next_ = false;
  size_t skipping_ = 0;  // containers open inside the skipped value
};

const json& Member(const json& j, const char* key) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

const json& Fields(const json& j) {
  binder::RequireObject(j, "request");
  return j;
}

std::string Text(const json& j, const char* key) { return binder::Text(Fields(j), key, "request"); }

// Text, with the text moved out of the body: an import's file is not copied.
std::string TakeText(json& j, const char* key) {
  if (j.is_object()) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) {
      return std::move(it->get_ref<std::string&>());
    }
  }
  return Text(j, key);
}

std::vector<std::string> Texts(const json& j, const char* key) {
  const json& list = binder::List(Fields(j), key, "request");
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) {
      throw model::DecodeError(
          fmt::format("request.{}[{}]: want a string, got {}", key, i, binder::KindName(list[i])));
    }
    out.push_back(list[i].get<std::string>());
  }
  return out;
}

template <typename T, typename Read>
std::vector<T> Records(const json& j, const char* key, Read read) {
  const json& list = binder::List(Fields(j), key, "request");
  std::vector<T> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    out.push_back(read(list[i], fmt::format("{}[{}]", key, i)));
  return out;
}

Value Py(const nlohmann::ordered_json& j) { return snmp::service::ToPy(j); }

// Answers never carry SNMPv3 passwords.
Value DeviceAnswer(const model::Device& device) {
  auto o = NewObject();
  o->Set("device", snmp::service::DeviceToPy(snmp::service::WithoutPasswords(device)));
  return o;
}

Value ImportedAnswer(const snmp::service::Imported& imported) {
  auto problems = NewList();
  for (const auto& p : imported.problems) problems->push_back(p);
  auto o = NewObject();
  o->Set("device", snmp::service::DeviceToPy(snmp::service::WithoutPasswords(imported.device)))
      .Set("problems", problems);
  return o;
}

Value StatusAnswer(const snmp::service::Status& s) { return s.ToObject(); }

// A module row keeps its first kRowList missing modules and problems, each text at most
// kRowText bytes, and says how many more there are: with the library's cap on imported modules
// the answer stays under 20 MB whatever the files held.
constexpr size_t kRowList = 20;
constexpr size_t kRowText = 300;

Value Modules(snmp::service::Library& mibs) {
  using snmp::mib::Shortened;
  auto list = NewList();
  for (const auto& m : mibs.Modules()) {
    auto missing = NewList(), problems = NewList();
    for (size_t i = 0; i < m.missing.size() && i < kRowList; ++i) {
      missing->push_back(Shortened(m.missing[i], kRowText));
    }
    for (size_t i = 0; i < m.problems.size() && i < kRowList; ++i) {
      problems->push_back(Shortened(m.problems[i], kRowText));
    }
    if (m.problems.size() > kRowList) {
      problems->push_back(
          fmt::format("{} more problems are not listed", m.problems.size() - kRowList));
    }
    if (m.missing.size() > kRowList) {
      problems->push_back(
          fmt::format("{} more missing modules are not listed", m.missing.size() - kRowList));
    }
    auto row = NewObject();
    row->Set("name", Shortened(m.name, kRowText))
        .Set("file", Shortened(m.file, kRowText))
        .Set("builtin", m.builtin)
        .Set("nodes", m.nodes)
        .Set("missing", missing)
        .Set("problems", problems);
    list->push_back(row);
  }
  return list;
}

Value ModulesAnswer(snmp::service::Library& mibs) {
  auto o = NewObject();
  o->Set("modules", Modules(mibs));
  return o;
}

api::Route MakeRoute(std::string method, std::string_view path, bool polled, RouteFunc fn,
                     int64_t max_body = httpapi::kDefaultRouteBodyBytes, int64_t work_bytes = 0) {
  return {std::move(method),
          std::string(kPrefix) + std::string(path),
          Handle(std::move(fn)),
          polled,
          max_body,
          {},
          work_bytes};
}

std::vector<api::Route> ToolRoutes(const std::shared_ptr<Service>& s) {
  return {
      MakeRoute("GET", "", true, [s](Request&) -> Result { return StatusAnswer(s->GetStatus()); }),
      MakeRoute(
          "GET", "/config", false,
          [s](Request&) -> Result {
            return Py(snmp::service::ToJson(snmp::service::WithoutPasswords(s->Config())));
          },
          httpapi::kDefaultRouteBodyBytes, kLargeWork),
      MakeRoute("POST", "/role", false,
                [s](Request& r) -> Result {
                  auto role = Decode(r, [](const json& j) { return Text(j, "role"); });
                  return StatusAnswer(s->SetRole(role));
                }),
      MakeRoute("POST", "/start", false,
                [s](Request&) -> Result { return StatusAnswer(s->Start()); }),
      MakeRoute("POST", "/stop", false,
                [s](Request&) -> Result {
                  s->Stop();
                  return StatusAnswer(s->GetStatus());
                }),
      MakeRoute("GET", "/requests", true,
                [s](Request& r) -> Result { return s->Requests.After(After(r), kLogPage); }),
      MakeRoute("GET", "/traps", true,
                [s](Request& r) -> Result { return s->Traps.After(After(r), kLogPage); }),
  };
}

std::vector<api::Route> DeviceRoutes(const std::shared_ptr<Service>& s) {
  return {
      MakeRoute("POST", "/devices", false,
                [s](Request& r) -> Result {
                  auto profile = Decode(r, [](const json& j) { return Text(j, "profile"); });
                  return DeviceAnswer(s->AddDevice(profile));
                }),
      // The settings keep the stored points, so the body's `points` are read past unbuilt: a
      // client may send back the device as GET /config gave it, points and all.
      MakeRoute(
          "PUT", "/devices/{id}", false,
          [s](Request& r) -> Result {
            model::Device d =
                Decode(r,
                       [](const json& j) {
                         return model::DeviceFromJson(Member(Fields(j), "device"), "device");
                       },
                       {"device", "points"});
            d.id = r.PathValue("id");
            auto o = NewObject();
            o->Set("device", s->UpdateSettings(std::move(d)));
            return o;
          },
          kMaxBody),
      MakeRoute(
          "POST", "/devices/{id}/start", false,
          [s](Request& r) -> Result { return StatusAnswer(s->StartDevice(r.PathValue("id"))); }),
      MakeRoute(
          "POST", "/devices/{id}/stop", false,
          [s](Request& r) -> Result { return StatusAnswer(s->StopDevice(r.PathValue("id"))); }),
      MakeRoute("DELETE", "/devices/{id}", false,
                [s](Request& r) -> Result {
                  s->DeleteDevice(r.PathValue("id"));
                  return NewObject();
                }),
      MakeRoute(
          "GET", "/devices/{id}/points", true,
          [s](Request& r) -> Result {
            Service::PointList list = s->Points(r.PathValue("id"), PageAfter(r), kPointsPage);
            auto o = NewObject();
            o->Set("live", list.live).Set("next", list.next).Set("points", list.points);
            return o;
          },
          httpapi::kDefaultRouteBodyBytes, kLargeWork),
      MakeRoute(
          "PUT", "/devices/{id}/points", false,
          [s](Request& r) -> Result {
            auto points = Decode(r, [](const json& j) {
              return Records<model::Point>(j, "points", model::PointFromJson);
            });
            s->SavePoints(r.PathValue("id"), points);
            return NewObject();
          },
          kMaxBody),
      MakeRoute("PUT", "/devices/{id}/value", false,
                [s](Request& r) -> Result {
                  struct Body {
                    std::string oid, value;
                    bool hex = false;
                  };
                  Body b = Decode(r, [](const json& j) {
                    return Body{Text(j, "oid"), Text(j, "value"),
                                binder::Boolean(Fields(j), "hex", "request")};
                  });
                  auto o = NewObject();
                  o->Set("point", s->SetValue(r.PathValue("id"), b.oid, b.value, b.hex));
                  return o;
                }),
      MakeRoute(
          "GET", "/devices/{id}/actions", false,
          [s](Request& r) -> Result {
            auto list = NewList();
            for (const auto& a : s->Actions(r.PathValue("id"))) {
              auto row = NewObject();
              row->Set("id", a.id).Set("label", a.label);
              list->push_back(row);
            }
            auto o = NewObject();
            o->Set("actions", list);
            return o;
          },
          httpapi::kDefaultRouteBodyBytes, kLargeWork),
      MakeRoute(
          "POST", "/devices/{id}/trap", false,
          [s](Request& r) -> Result {
            auto action = Decode(r, [](const json& j) { return Text(j, "action"); });
            auto list = NewList();
            for (const auto& t : s->Trigger(r.PathValue("id"), action)) {
              auto row = NewObject();
              row->Set("target", t.target).Set("ok", t.ok).Set("text", t.text);
              list->push_back(row);
            }
            auto o = NewObject();
            o->Set("results", list);
            return o;
          },
          httpapi::kDefaultRouteBodyBytes, kLargeWork),
      MakeRoute(
          "GET", "/devices/{id}/points.csv", false,
          [s](Request& r) -> Result {
            Service::Exported e = s->ExportCSV(r.PathValue("id"));
            return Download{std::move(e.csv), e.name + ".csv"};
          },
          httpapi::kDefaultRouteBodyBytes, kLargeWork),
      MakeRoute(
          "POST", "/import", false,
          [s](Request& r) -> Result {
            struct Body {
              std::string kind, name, text;
            };
            Body b = Decode(r, [](json& j) {
              return Body{Text(j, "kind"), Text(j, "name"), TakeText(j, "text")};
            });
            return ImportedAnswer(s->ImportDevice(b.kind, b.name, b.text));
          },
          kMaxBody),
  };
}

std::vector<api::Route> ReaderRoutes(const std::shared_ptr<Service>& s) {
  return {
      MakeRoute("POST", "/read/connect", false,
                [s](Request& r) -> Result {
                  model::Target t = Decode(r, [](const json& j) {
                    return model::TargetFromJson(Member(Fields(j), "target"), "target");
                  });
                  return StatusAnswer(s->Connect(std::move(t)));
                }),
      MakeRoute("POST", "/read/disconnect", false,
                [s](Request&) -> Result { return StatusAnswer(s->Disconnect()); }),
      MakeRoute("POST", "/read/walk", false,
                [s](Request& r) -> Result {
                  auto root = Decode(r, [](const json& j) { return Text(j, "root"); });
                  return StatusAnswer(s->Walk(root));
                }),
      // The table may hold 200,000 values: the service keeps each one's text, and a table
      // larger than a page is answered a page at a time (?after=<the last page's next>).
      MakeRoute(
          "GET", "/read/values", true,
          [s](Request& r) -> Result { return Encoded{s->ValuesPage(PageAfter(r), kValuesPage)}; },
          httpapi::kDefaultRouteBodyBytes, kLargeWork),
      MakeRoute("PUT", "/read/poll", false,
                [s](Request& r) -> Result {
                  int64_t every = Decode(r, [](const json& j) {
                    return binder::Integer(Fields(j), "every_ms", "request");
                  });
                  return StatusAnswer(s->SetPoll(every));
                }),
      MakeRoute("PUT", "/read/watch", false,
                [s](Request& r) -> Result {
                  auto oids = Decode(r, [](const json& j) { return Texts(j, "oids"); });
                  return StatusAnswer(s->Watch(oids));
                }),
      MakeRoute("POST", "/read/set", false,
                [s](Request& r) -> Result {
                  struct Body {
                    model::Point point;
                    bool confirm = false;
                  };
                  Body b = Decode(r, [](const json& j) {
                    return Body{model::PointFromJson(Member(Fields(j), "point"), "point"),
                                binder::Boolean(j, "confirm", "request")};
                  });
                  if (!b.confirm) {
                    throw apperr::ValueError("Confirm the write first: it changes the real device");
                  }
                  auto o = NewObject();
                  o->Set("values", s->SetDevice(b.point));
                  return o;
                }),
      MakeRoute("POST", "/read/save", false,
                [s](Request& r) -> Result {
                  auto name = Decode(r, [](const json& j) { return Text(j, "name"); });
                  return ImportedAnswer(s->SaveReadDevice(name));
                }),
      MakeRoute("POST", "/traps/listen", false,
                [s](Request& r) -> Result {
                  snmp::service::TrapSettings t = Decode(r, [](const json& j) {
                    const json& body = Fields(j);
                    return snmp::service::TrapSettings{
                        binder::Text(body, "ip", "request"),
                        binder::Integer(body, "port", "request"),
                        Records<model::User>(body, "users", model::UserFromJson)};
                  });
                  return StatusAnswer(s->Listen(std::move(t)));
                }),
      MakeRoute("POST", "/traps/stop", false,
                [s](Request&) -> Result { return StatusAnswer(s->StopListening()); }),
  };
}

std::vector<api::Route> MIBRoutes(const std::shared_ptr<Service>& s) {
  // The routes hold the store; the shared service keeps it alive.
  snmp::service::Library* mibs = &s->MIBs;
  return {
      MakeRoute("GET", "/mibs", false,
                [s, mibs](Request&) -> Result { return ModulesAnswer(*mibs); }),
      MakeRoute(
          "POST", "/mibs", false,
          [s, mibs](Request& r) -> Result {
            struct Body {
              std::string name, text;
            };
            Body b = Decode(r, [](json& j) { return Body{Text(j, "name"), TakeText(j, "text")}; });
            auto imported = NewList();
            for (const auto& n : mibs->Import(b.name, b.text)) {
              imported->push_back(snmp::mib::Shortened(n, kRowText));
            }
            auto o = NewObject();
            o->Set("imported", imported).Set("modules", Modules(*mibs));
            return o;
          },
          kMaxMIBBody),
      MakeRoute("DELETE", "/mibs/{module}", false,
                [s, mibs](Request& r) -> Result {
                  mibs->Remove(r.PathValue("module"));
                  return ModulesAnswer(*mibs);
                }),
      MakeRoute("POST", "/mibs/restore", false,
                [s, mibs](Request&) -> Result {
                  mibs->Restore();
                  return ModulesAnswer(*mibs);
                }),
      MakeRoute("GET", "/mibs/resolve", false,
                [s, mibs](Request& r) -> Result {
                  const std::string name = httpapi::Arg(r, "name").value_or("");
                  std::optional<std::string> oid = mibs->Lib()->Resolve(name);
                  if (!oid) {
                    throw apperr::ValueError("No MIB knows " + name +
                                             "; type the numeric OID or import its MIB");
                  }
                  auto o = NewObject();
                  o->Set("oid", *oid).Set("name", mibs->Name(*oid));
                  return o;
                }),
  };
}

void Append(std::vector<api::Route>& to, std::vector<api::Route> more) {
  for (auto& r : more) to.push_back(std::move(r));
}

}  // namespace

nlohmann::json DecodeBody(Request& request, const std::vector<std::string_view>& skip) {
  const std::string bytes = httpapi::detail::ReadBodyLimited(request, kMaxBody);
  json out;
  if (bytes.empty()) return out;
  bool over = false;
  try {
    LowerKeys sax(out, skip);
    json::sax_parse(bytes, &sax, json::input_format_t::json, true);
    over = sax.over();
  } catch (const std::exception& e) {
    detail::NotUnderstood(e);
  }
  if (over) {
    throw apperr::ValueError(fmt::format(
        "The request is too large: it holds more than {} JSON values (a device holds at most {} "
        "points)",
        kMaxBodyValues, model::kMaxDevicePoints));
  }
  return out;
}

int64_t After(const Request& request) {
  try {
    const std::string text = httpapi::Arg(request, "after").value_or("");
    const json v = json::parse(text);
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
      return static_cast<int64_t>(v.get<uint64_t>());
    }
  } catch (const std::exception&) {
  }
  return 0;
}

std::string PageAfter(const Request& request) {
  std::string text = httpapi::Arg(request, "after").value_or("");
  if (text.empty()) return text;
  try {
    snmp::proto::ParseOID(text);
  } catch (const std::exception&) {
    // A query may be long: the text shows its start.
    constexpr size_t kShown = 64;
    size_t cut = 0;
    for (size_t chars = 0; cut < text.size() && chars < kShown; ++chars) {
      ++cut;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    throw apperr::ValueError(
        fmt::format("\"after\" must be an OID, such as 1.3.6.1.2.1.1.1.0, not \"{}{}\"",
                    std::string_view(text).substr(0, cut), cut < text.size() ? "…" : ""));
  }
  return text;
}

std::exception_ptr UserError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const httpapi::AbortHandler&) {
    return error;
  } catch (const std::exception& e) {
    if (httpapi::FindError<apperr::Error>(e) || httpapi::FindError<httpapi::HTTPError>(e)) {
      return error;
    }
    return std::make_exception_ptr(apperr::ValueError(e.what()));
  } catch (...) {
    return error;
  }
}

httpapi::Handler Handle(RouteFunc fn) {
  return httpapi::Handle([fn = std::move(fn)](httpapi::ResponseWriter& w, Request& r) {
    Result result;
    try {
      result = fn(r);
    } catch (...) {
      std::rethrow_exception(UserError(std::current_exception()));
    }
    if (auto* d = std::get_if<Download>(&result)) {
      w.Header().Set("Content-Disposition", httpapi::ContentDisposition("attachment", d->filename));
      httpapi::WriteBody(w, 200, "text/csv; charset=utf-8", d->body);
      return;
    }
    if (auto* e = std::get_if<Encoded>(&result)) {
      httpapi::WriteBody(w, 200, "application/json", *e->json);
      return;
    }
    httpapi::WriteJSON(w, 200, std::get<Value>(result));
  });
}

std::vector<api::Route> Area::Routes() {
  std::vector<api::Route> routes = ToolRoutes(service_);
  Append(routes, DeviceRoutes(service_));
  Append(routes, ReaderRoutes(service_));
  Append(routes, MIBRoutes(service_));
  return routes;
}

}  // namespace snmpapi
