/*
 * Turns HTTP requests into calls on the update check, the network set-up, the firewall rule and
 * the project, and turns their results and failures into JSON. Area::Routes builds a table of
 * closures over one shared copy of the dependencies; Guarded wraps them, so a route's work only
 * returns a value or throws. Routes that edit the project or apply a plan read the body first,
 * then take the life lock, then check that the run is stopped, and only then act. ProjectNetwork
 * is the other side of those calls: it reads the project as it stands and makes a change through
 * one Update of the project service.
 */
#include "platformapi/area.h"

#include <re2/re2.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "project/document.h"
#include "project/service/service.h"
#include "project/settings.h"
#include "pycompat/pycompat.h"
#include "releasesig/releasesig.h"
#include "updates/service.h"

namespace platformapi {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;
using Work = std::function<Value(httpapi::Request&)>;

constexpr char kStopFirst[] = "Stop the simulation before editing its structure";
// Compared word for word in the preview route with the refusal that Network::Preview throws, so
// both texts must change together.
constexpr char kStrategyRefusal[] = "Address strategy must be 'scd' or 'adapter'";

// The route's work inside the guard: an Answer is written as it is, every other failure by
// WriteError (a plain failure, or anything that is no exception, as the internal error).
httpapi::Handler Guarded(Work work) {
  // The order of the handlers matters: Answer is itself a std::exception, so it has to be caught
  // before the general handler or its own status and body would be lost. AbortHandler passes on to
  // whoever called the route.
  return [work = std::move(work)](httpapi::ResponseWriter& w, httpapi::Request& r) {
    Value out;
    try {
      out = work(r);
    } catch (const Answer& a) {
      httpapi::WriteJSON(w, a.status(), a.body());
      return;
    } catch (const httpapi::AbortHandler&) {
      throw;
    } catch (const std::exception& e) {
      httpapi::WriteError(w, e);
      return;
    } catch (...) {
      httpapi::WriteInternalError(w);
      return;
    }
    // Outside the try on purpose of order: a failure while this answer is being written is not
    // caught above and so cannot start a second answer.
    httpapi::WriteJSON(w, 200, out);
  };
}

// The lenient body: no JSON content type or no parse reads as null.
Value RawBody(httpapi::Request& r) {
  // The update settings need this form and not Body: a request body of false has to reach
  // Configure as false, where Body would make it {}.
  std::optional<Value> v = httpapi::ReadJSON(r, true);
  return v ? *v : Value();
}
// ... and a false-like body becomes an empty object.
Value Body(httpapi::Request& r) { return httpapi::OrEmpty(httpapi::ReadJSON(r, true)); }

// A key of the body; a body that is no object is refused (400).
Value Key(const Value& body, std::string_view key, const Value& fallback = Value()) {
  // Used on what Body returned, so [] or 0 arrives here as an empty object and gives the fallback,
  // while [1] or "x" is still no object and is refused.
  return httpapi::PyGet(body, key, fallback);
}

// Any state but exactly "stopped" is refused. The result holds only while the caller has
// CycleLock; without it a run may start right after the check.
void RequireStopped(Runtime& runtime) {
  if (runtime.State() != "stopped") throw apperr::New(kStopFirst);
}

// A reason that is one identifier in quotes is an invalid request; any other stays unexpected.
[[noreturn]] void UncaughtKey(std::exception_ptr error) {
  // Rethrown to recover the type. Only an UncaughtError is looked at; every other failure leaves
  // unchanged through the rethrow.
  try {
    std::rethrow_exception(error);
  } catch (const releasesig::UncaughtError& e) {
    // Compiled once, at the first such failure. The quotes are part of the match: 'version' fits,
    // '9x' does not because it starts with a digit, and a sentence does not because it has no
    // quotes.
    static const RE2 key(R"(^'[A-Za-z_][A-Za-z0-9_]*'$)");
    if (RE2::FullMatch(e.Reason(), key)) throw apperr::ValueError(e.Reason());
    throw;
  }
}

// A refused setting becomes a 400 with the body that the error brings along. The Answer thrown in
// the first handler is not seen by the second one, so UncaughtKey gets only the other failures.
[[noreturn]] void ConfigFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const updates::ConfigError& e) {
    throw Answer(400, e.Body());
  } catch (...) {
    UncaughtKey(std::current_exception());
  }
}

}  // namespace

// Missing and null differ: a null pointer gives "", a null value that is present gives its repr
// form.
std::string TextOf(const Value* value) {
  if (!value) return "";
  if (const std::string* s = value->GetString()) return *s;
  return pycompat::ReprValue(*value);
}

void PutOnCard(pyjson::Object& draft,
               const std::vector<std::pair<std::string, std::string>>& addresses,
               const std::string& card, const std::string& label) {
  // Works on a draft that may be left half changed: when the third id is unknown, the first two
  // addresses are already set. It therefore belongs inside an Update edit, which drops the draft
  // on a throw.
  for (const auto& [id, address] : addresses) project::FindIED(draft, id)->Set("lab_ip", address);
  auto change = pyjson::NewObjectSize(3);
  change->Set("mode", "lab").Set("adapter_guid", card).Set("adapter_label", label);
  project::UpdateNetwork(draft, Value(change));
}

// Only a missing role counts as simulated by default; a role that is present but null or a number
// does not.
bool IsSimulated(const pyjson::Object& ied) {
  const Value* role = ied.Find("role");
  return !role || (role->IsString() && role->AsString() == "simulated");
}

Area::Area(Deps deps) : deps_(std::move(deps)) {
  // Filled in before Routes copies the dependencies, so the network route can call npcap without
  // testing it.
  if (!deps_.npcap) deps_.npcap = [] { return netcfg::NpcapStatus(); };
}

std::vector<api::Route> Area::Routes() {
  // The handlers share this copy and not the Area, so they go on working after the Area is
  // destroyed.
  auto d = std::make_shared<const Deps>(deps_);
  // Work under the runtime's life lock, after the stopped check. The body is read before.
  auto locked = [d](const Value& body, const std::function<Value(const Value&)>& work) {
    // Lock first, check second: in the other order a run could start between the two. The guard
    // also frees the lock when the check or the work throws.
    std::lock_guard lock(d->runtime->CycleLock());
    RequireStopped(*d->runtime);
    return work(body);
  };
  // Builds a route that takes a fingerprint and a confirm value. The body is read at once but its
  // keys only inside work, so with lock set a body of [1] during a run gets the stopped refusal,
  // not the complaint about its shape.
  auto pair_route = [d, locked](auto call, bool lock) -> Work {
    return [d, locked, call, lock](httpapi::Request& r) -> Value {
      const Value body = Body(r);
      auto work = [d, call](const Value& b) -> Value {
        const Value fingerprint = Key(b, "fingerprint");
        const Value confirm = Key(b, "confirm");
        return call(*d, fingerprint, confirm);
      };
      return lock ? locked(body, work) : work(body);
    };
  };
  auto route = [](const char* method, const char* pattern, Work work) {
    return api::Route{method, pattern, Guarded(std::move(work)), false};
  };

  std::vector<api::Route> routes;
  routes.push_back(route("GET", "/api/v1/app/update", [d](httpapi::Request&) -> Value {
    try {
      return d->updates->Status();
    } catch (...) {
      UncaughtKey(std::current_exception());
    }
  }));
  routes.push_back(route("POST", "/api/v1/app/update/check", [d](httpapi::Request&) -> Value {
    try {
      return d->updates->Check(true);
    } catch (...) {
      UncaughtKey(std::current_exception());
    }
  }));
  routes.push_back(route("PUT", "/api/v1/app/update", [d](httpapi::Request& r) -> Value {
    const Value value = RawBody(r);
    try {
      return d->updates->Configure(value);
    } catch (...) {
      ConfigFailure(std::current_exception());
    }
  }));
  routes.push_back(route("GET", "/api/v1/network", [d](httpapi::Request&) -> Value {
    Value network = d->projects->Network();
    auto out = pyjson::NewObjectSize(2);
    out->Set("network", std::move(network)).Set("npcap", d->npcap());
    return out;
  }));
  routes.push_back(route("GET", "/api/v1/network/adapters", [d](httpapi::Request& r) -> Value {
    // Only the exact text 1 asks for a refresh; refresh=true or no argument gives false.
    const bool refresh = httpapi::Arg(r, "refresh") == std::optional<std::string>("1");
    auto out = pyjson::NewObjectSize(1);
    out->Set("adapters", netcfg::AdaptersObject(d->network->Adapters(refresh)));
    return out;
  }));
  routes.push_back(route("PUT", "/api/v1/network", [d](httpapi::Request& r) -> Value {
    // The body is read before the lock, so no slow client holds the runtime; its failure is
    // reported after the stopped check, as if it had been read there.
    Value body;
    std::exception_ptr body_error;
    try {
      body = Body(r);
      if (!body.IsObject()) throw httpapi::BodyShapeError();
    } catch (...) {
      body_error = std::current_exception();
    }
    std::lock_guard lock(d->runtime->CycleLock());
    RequireStopped(*d->runtime);
    // With a body of [1], a running simulation gets the stopped refusal and a stopped one gets
    // this shape error.
    if (body_error) std::rethrow_exception(body_error);
    auto out = pyjson::NewObjectSize(1);
    out->Set("network", d->projects->UpdateNetwork(body));
    return out;
  }));
  routes.push_back(route("POST", "/api/v1/network/plan/preview", [d](httpapi::Request& r) -> Value {
    const Value body = Body(r);
    // Checked without the life lock, so a preview does not wait for a tick or for another route
    // that holds it.
    RequireStopped(*d->runtime);
    const Value guid = Key(body, "adapter_guid");
    const Value strategy = Key(body, "strategy", Value("scd"));
    const Value manual = Key(body, "manual");
    const std::string* text = strategy.GetString();
    try {
      // A strategy that is no text goes on as a one-character text that is neither 'scd' nor
      // 'adapter', which leaves it to Preview to refuse it and lets its other refusals through as
      // they are.
      return d->network->Preview(guid, text ? *text : std::string("\x01"), manual);
    } catch (const apperr::Error& e) {
      // Only a list or an object that met exactly the strategy refusal is reported as an
      // unhashable type. The values 5, null and true keep the plain refusal, and so does a wrong
      // text.
      if (!text && (strategy.IsList() || strategy.IsObject()) &&
          e.kind() == apperr::Kind::kInvalid && e.message() == kStrategyRefusal) {
        throw httpapi::TypeError("unhashable type: '" + std::string(pyjson::TypeName(strategy)) +
                                 "'");
      }
      throw;
    }
  }));
  routes.push_back(route("POST", "/api/v1/network/plan/apply",
                         pair_route([](const Deps& d, const Value& f,
                                       const Value& c) { return Value(d.network->Apply(f, c)); },
                                    true)));
  routes.push_back(route("GET", "/api/v1/network/plan/progress", [d](httpapi::Request&) -> Value {
    return d->network->PreviewProgress();
  }));
  routes.push_back(route("GET", "/api/v1/network/cleanup/preview",
                         [d](httpapi::Request&) -> Value { return d->network->CleanupPreview(); }));
  routes.push_back(route("POST", "/api/v1/network/cleanup/apply",
                         pair_route([](const Deps& d, const Value& f,
                                       const Value& c) { return Value(d.network->Cleanup(f, c)); },
                                    true)));
  routes.push_back(route("GET", "/api/v1/network/leftovers", [d](httpapi::Request&) -> Value {
    return d->network->LeftoverAddresses();
  }));
  routes.push_back(route(
      "POST", "/api/v1/network/leftovers/remove",
      pair_route([](const Deps& d, const Value& f,
                    const Value& c) { return Value(d.network->RemoveLeftoverAddresses(f, c)); },
                 true)));
  routes.push_back(route("GET", "/api/v1/network/gateway-firewall",
                         [d](httpapi::Request&) -> Value { return d->firewall->Preview(); }));
  // The false means no life lock and no stopped check: the rule can be changed during a run.
  routes.push_back(route("POST", "/api/v1/network/gateway-firewall",
                         pair_route([](const Deps& d, const Value& f,
                                       const Value& c) { return Value(d.firewall->Apply(f, c)); },
                                    false)));
  return routes;
}

// ---- ProjectNetwork ----

Value ProjectNetwork::Network() {
  // Without a project, or without the section in it, the answer is null and not an error.
  ObjectPtr project = service_->Project();
  const Value* network = project ? project->Find("network") : nullptr;
  return network ? *network : Value();
}

ObjectPtr ProjectNetwork::UpdateNetwork(const Value& change) {
  // The edit runs before Update returns, so change can be held by reference.
  Value stored = service_->Update(
      [&](pyjson::Object& draft) { return Value(project::UpdateNetwork(draft, change)); });
  return stored.AsObject();
}

std::vector<netcfg::PlanIED> ProjectNetwork::SimulatedIEDs() {
  std::vector<netcfg::PlanIED> out;
  ObjectPtr project = service_->Project();
  const Value* ieds = project ? project->Find("ieds") : nullptr;
  const pyjson::List* list = ieds ? ieds->GetList() : nullptr;
  if (!list) return out;
  for (const Value& item : *list) {
    const pyjson::Object* ied = item.GetObject();
    // List items that are no objects are passed over, as are IEDs with another role.
    if (!ied || !IsSimulated(*ied)) continue;
    netcfg::PlanIED p;
    p.id = TextOf(ied->Find("id"));
    p.name = TextOf(ied->Find("name"));
    if (const Value* scl = ied->Find("scl_address"); scl && scl->IsObject()) {
      const Value* ip = scl->AsObject()->Find("ip");
      const Value* subnet = scl->AsObject()->Find("subnet");
      // An empty or null ip leaves the plan's field as it was built, instead of storing a repr
      // text; the subnet is treated alike.
      if (ip && pyjson::Truthy(*ip)) p.scl_ip = TextOf(ip);
      if (subnet && pyjson::Truthy(*subnet)) p.scl_subnet = TextOf(subnet);
    }
    const Value* port = ied->Find("port");
    // Only an integer is taken: a port stored as the text "103" gives 102, like a missing one.
    p.port = port && port->IsInt() ? port->AsInt() : 102;
    const Value* lab_ip = ied->Find("lab_ip");
    // No repr form here, unlike id and name: a null lab_ip has to read as no address.
    p.lab_ip = lab_ip && lab_ip->IsString() ? lab_ip->AsString() : "";
    out.push_back(std::move(p));
  }
  return out;
}

void ProjectNetwork::EnterLabMode(const std::vector<netcfg::Row>& rows,
                                  const netcfg::Adapter& adapter) {
  std::vector<std::pair<std::string, std::string>> addresses;
  for (const netcfg::Row& row : rows) addresses.emplace_back(row.ied_id, row.proposed);
  // Addresses and section go into one edit, so the project never holds new addresses with the old
  // mode.
  service_->Update([&](pyjson::Object& draft) -> Value {
    PutOnCard(draft, addresses, adapter.guid, adapter.name);
    return Value();
  });
}

void ProjectNetwork::LeaveLabMode() {
  const Value network = Network();
  const pyjson::Object* section = network.GetObject();
  const Value* mode = section ? section->Find("mode") : nullptr;
  // A missing section and a mode that is no text also count as not being in lab mode, so a
  // repeated call records nothing.
  if (!mode || !mode->IsString() || mode->AsString() != "lab") return;
  auto change = pyjson::NewObjectSize(1);
  change->Set("mode", "loopback");
  UpdateNetwork(Value(change));
}

}  // namespace platformapi
