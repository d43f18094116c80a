#include "labapi/area.h"

#include <charconv>

#include "apperr/error.h"
#include "httpapi/respond.h"

namespace labapi {
namespace {

constexpr char kNotJSON[] = "The request is not valid JSON for the lab network.";
constexpr char kNoIED[] = "Say which IED moves (ied_id).";

// The first JSON value of the text; what follows it is not looked at.
pyjson::Value First(std::string_view bytes) {
  try {
    return pyjson::Decode(bytes);
  } catch (const pyjson::Error& e) {
    constexpr std::string_view kExtra = "pyjson: Extra data at char ";
    const std::string_view what = e.what();
    if (what.substr(0, kExtra.size()) != kExtra) throw;
    size_t at = 0;
    const std::string_view digits = what.substr(kExtra.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), at);
    return pyjson::Decode(bytes.substr(0, at));
  }
}

std::string Text(const pyjson::Value& v) {
  if (v.IsNull()) return "";
  if (!v.IsString()) throw apperr::New(kNotJSON);
  return v.AsString();
}

std::string ReadLimited(httpapi::Request& r) {
  std::string out;
  if (!r.body) return out;
  char buf[16384];
  while (out.size() <= kMaxBodyBytes) {
    const size_t n = r.body->Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

class ServiceLab final : public Lab {
 public:
  explicit ServiceLab(std::shared_ptr<labsetup::Service> s) : s_(std::move(s)) {}
  labsetup::Status CleanUp() override { return s_->CleanUp(); }
  labsetup::Status Install() override { return s_->Install(); }
  labsetup::Pinged Ping(const std::string& address) override { return s_->Ping(address); }
  labsetup::Status Remove(const std::function<void()>& leave) override { return s_->Remove(leave); }
  labsetup::Status SetAddress(const std::string& id, const std::string& address) override {
    return s_->SetAddress(id, address);
  }
  labsetup::Status Status(const std::optional<std::map<std::string, std::string>>& typed) override {
    return s_->GetStatus(typed);
  }
  labsetup::Status Use(const std::map<std::string, std::string>& typed) override {
    return s_->Use(typed);
  }

 private:
  std::shared_ptr<labsetup::Service> s_;
};

}  // namespace

std::shared_ptr<Lab> Over(std::shared_ptr<labsetup::Service> service) {
  return std::make_shared<ServiceLab>(std::move(service));
}

Body ReadBody(std::string_view bytes) {
  Body body;
  if (bytes.size() > kMaxBodyBytes) throw apperr::New(kNotJSON);
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return body;
  pyjson::Value value;
  try {
    value = First(bytes);
  } catch (const std::exception&) {
    throw apperr::New(kNotJSON);
  }
  if (value.IsNull()) return body;
  const pyjson::Object* o = value.GetObject();
  if (!o) throw apperr::New(kNotJSON);
  for (const auto& e : o->entries()) {
    if (httpapi::EqualFold(e.key, "addresses")) {
      body.addresses.clear();
      if (e.value.IsNull()) continue;
      const pyjson::Object* map = e.value.GetObject();
      if (!map) throw apperr::New(kNotJSON);
      for (const auto& m : map->entries()) body.addresses[m.key] = Text(m.value);
    } else if (httpapi::EqualFold(e.key, "ied_id")) {
      body.ied_id = Text(e.value);
    } else if (httpapi::EqualFold(e.key, "ip")) {
      body.ip = Text(e.value);
    }
  }
  return body;
}

std::vector<api::Route> Area::Routes() {
  using Fn = std::function<pyjson::ObjectPtr(httpapi::Request&)>;
  auto route = [](const char* method, const char* path, bool polled, Fn fn) {
    return api::Route{
        method, path,
        httpapi::Handle([fn = std::move(fn)](httpapi::ResponseWriter& w, httpapi::Request& r) {
          httpapi::WriteJSON(w, 200, fn(r));
        }),
        polled, static_cast<int64_t>(kMaxBodyBytes)};
  };
  auto read = [](httpapi::Request& r) { return ReadBody(ReadLimited(r)); };
  std::shared_ptr<Lab> lab = deps_.lab;
  std::function<void()> leave = deps_.leave;
  return {
      route("GET", "/api/v1/network/lab", true,
            [lab](httpapi::Request&) { return labsetup::ToObject(lab->Status(std::nullopt)); }),
      route("POST", "/api/v1/network/lab/check", true,
            [lab, read](httpapi::Request& r) {
              return labsetup::ToObject(lab->Status(read(r).addresses));
            }),
      route("POST", "/api/v1/network/lab/install", false,
            [lab](httpapi::Request&) { return labsetup::ToObject(lab->Install()); }),
      route("POST", "/api/v1/network/lab/use", false,
            [lab, read](httpapi::Request& r) {
              return labsetup::ToObject(lab->Use(read(r).addresses));
            }),
      route("PUT", "/api/v1/network/lab/address", false,
            [lab, read](httpapi::Request& r) {
              const Body body = read(r);
              if (body.ied_id.empty()) throw apperr::New(kNoIED);
              return labsetup::ToObject(lab->SetAddress(body.ied_id, body.ip));
            }),
      route("POST", "/api/v1/network/lab/ping", false,
            [lab, read](httpapi::Request& r) { return labsetup::ToObject(lab->Ping(read(r).ip)); }),
      route("POST", "/api/v1/network/lab/remove", false,
            [lab, leave](httpapi::Request&) { return labsetup::ToObject(lab->Remove(leave)); }),
      route("POST", "/api/v1/network/lab/cleanup", false,
            [lab](httpapi::Request&) { return labsetup::ToObject(lab->CleanUp()); }),
  };
}

}  // namespace labapi
