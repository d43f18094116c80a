// The gateway group of the tools area: status, settings, start and stop, the manual command,
// the two logs and the role switch. The routes check the request, call the gateway Manager or
// the project and shape the answer; every save stores a copy of the section with its keys kept.
#include <string>

#include "apperr/error.h"
#include "gateway/service/phases.h"
#include "gateway/settings.h"
#include "gateway/tables.h"
#include "gateway/values.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/routes.h"

namespace toolsapi::detail {

using runtime::pyval::Obj;

namespace {

// {"protocol", "listen", "settings", "real_commands", "auto_start"}, values as stored.
ObjectPtr GatewayConfig(Gateway& g) {
  ObjectPtr section = g.Config();
  return Obj({"protocol", Member(*section, "protocol"), "listen", Member(*section, "listen"),
              "settings", Member(*section, "settings"), "real_commands",
              Member(*section, "real_commands", Value(true)), "auto_start",
              Member(*section, "auto_start", Value(false))});
}

// Every check comes before the one save, so a refused body stores nothing.
ObjectPtr SaveSettings(const Deps& d, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  // A running gateway serves the stored settings; it refuses before the body is looked at.
  if (d.gateway->State() == "running") {
    throw apperr::ValueError("Stop the gateway before changing its settings");
  }
  std::string protocol = CheckProtocol(body->Find("protocol"));
  Value listen = Member(*body, "listen", Value("this_pc"));
  gateway::ListenAddress(listen);
  ObjectPtr section = d.gateway->Config();
  ObjectPtr clean = gateway::ValidateSettings(protocol, Member(*body, "settings"));
  ObjectPtr settings = CopyWith(ObjectAt(*section, "settings"), protocol, clean);
  Value real = body->Has("real_commands") ? *body->Find("real_commands")
                                          : Member(*section, "real_commands", Value(true));
  if (!real.IsBool()) throw apperr::ValueError("Commands to real IEDs are on or off");
  ObjectPtr next = CopyWith(*section, "protocol", protocol);
  next = CopyWith(*next, "listen", listen);
  next = CopyWith(*next, "settings", settings);
  next = CopyWith(*next, "real_commands", real);
  d.projects->SaveGateway(next);
  return GatewayConfig(*d.gateway);
}

ObjectPtr ManualCommand(Gateway& g, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  const Value* confirm = body->Find("confirm");
  if (!confirm || !confirm->IsBool() || !confirm->AsBool()) {
    throw apperr::ValueError("Confirm the command first");
  }
  const Value* id = body->Find("point_id");
  Value value = Member(*body, "value");
  if (id && id->IsString()) {
    std::string kind;
    if (ObjectPtr point = g.Point(*id)) kind = TextOr(*point, "kind");
    if (gateway::service::CommandInput(kind, value)) return g.Send(id->AsString(), value);
  }
  throw apperr::ValueError("Send point_id and value (true = ON / close, false = OFF / open)");
}

ObjectPtr SetRole(const Deps& d, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  const Value* sent = body->Find("role");
  if (!sent || !sent->IsString() || !gateway::Contains(kRoles, sent->AsString())) {
    throw apperr::ValueError(
        "Choose Station gateway (gateway), SCADA master (master) or Protocol converter "
        "(converter)");
  }
  const std::string& role = sent->AsString();
  ObjectPtr section = d.gateway->Config();
  std::string current = "gateway";
  if (const Value* stored = section->Find("role")) {
    current = stored->IsString() ? stored->AsString() : "";
  }
  bool running = d.gateway->State() == "running";
  bool busy = d.master && d.master->Busy();
  if (std::string_view lock = RoleLock(current, role, running || busy); !lock.empty()) {
    throw apperr::ValueError(std::string(lock));
  }
  d.projects->SaveGateway(CopyWith(*section, "role", role));
  return Obj({"role", role});
}

}  // namespace

std::string_view RoleLock(std::string_view current, std::string_view next, bool busy) {
  if (!busy || next == current) return {};
  if (current == "converter") {
    return "Stop the protocol converter (gateway and master link) before switching roles";
  }
  if (next == "converter") {
    return "Stop the gateway and disconnect the master before switching to Protocol converter";
  }
  return {};
}

ObjectPtr CopyWith(const Object& o, std::string_view key, Value value) {
  ObjectPtr copy = gateway::CopyObject(o);
  copy->Set(key, std::move(value));
  return copy;
}

ObjectPtr After(const httpapi::Request& request, const tools::numlog::Log& log, size_t limit) {
  return log.After(AfterArg(request), limit);
}

std::string CheckProtocol(const Value* protocol) {
  if (!protocol || !protocol->IsString() ||
      !gateway::Contains(gateway::kGatewayProtocols, protocol->AsString())) {
    throw apperr::ValueError("Choose IEC 104 (iec104), Modbus TCP (modbus) or DNP3 (dnp3)");
  }
  return protocol->AsString();
}

std::string ProtocolQuery(const httpapi::Request& request) {
  std::optional<std::string> text = Query(request, "protocol");
  Value v = text ? Value(*text) : Value();
  return CheckProtocol(text ? &v : nullptr);
}

std::pair<ObjectPtr, std::string> GatewayBody(httpapi::Request& request) {
  ObjectPtr body = Body(request);
  std::string protocol = CheckProtocol(body->Find("protocol"));
  return {std::move(body), std::move(protocol)};
}

void GatewayRoutes(RouteList& out, const DepsPtr& d) {
  if (!d->gateway || !d->projects) return;
  Gateway* g = d->gateway.get();
  Add(
      out, "GET", "/tools/gateway", [g, d](auto&) -> Result { return g->Status(); }, true);
  Add(out, "GET", "/tools/gateway/config", [g, d](auto&) -> Result { return GatewayConfig(*g); });
  Add(out, "PUT", "/tools/gateway/config",
      [d](httpapi::Request& r) -> Result { return SaveSettings(*d, r); });
  Add(out, "POST", "/tools/gateway/start", [g, d](auto&) -> Result { return g->Start(); });
  Add(out, "POST", "/tools/gateway/stop", [g, d](auto&) -> Result { return g->Stop(true); });
  Add(out, "POST", "/tools/gateway/command",
      [g, d](httpapi::Request& r) -> Result { return ManualCommand(*g, r); });
  AddLogRoutes(out, "/tools/gateway", g, d);
  Add(out, "POST", "/tools/gateway/role",
      [d](httpapi::Request& r) -> Result { return SetRole(*d, r); });
}

}  // namespace toolsapi::detail
