// The network group of the tools area: from where the SCADA master connects, where the gateway
// listens and whom it admits, and the own lab addresses of both. The services check and store;
// each route checks the shape of its keys and answers the service's view read again.
#include <string>

#include "apperr/error.h"
#include "toolsapi/routes.h"

namespace toolsapi::detail {

namespace {

// The text under the key (missing counts as fallback when one is given), else the refusal.
std::string TextKey(const Object& body, std::string_view key, std::string_view refusal,
                    const char* fallback = nullptr) {
  const Value* v = body.Find(key);
  if (!v && fallback) return fallback;
  if (!v || !v->IsString()) throw apperr::ValueError(std::string(refusal));
  return v->AsString();
}

}  // namespace

void NetworkRoutes(RouteList& out, const DepsPtr& d) {
  if (MasterNetwork* m = d->master_network.get()) {
    Add(out, "GET", "/tools/master/network", [m, d](auto&) -> Result { return m->Network(); });
    Add(out, "PUT", "/tools/master/network", [m, d](httpapi::Request& r) -> Result {
      m->SaveNetwork(TextKey(*Body(r), "local",
                             "Send local: an address of this PC, or empty for All networks"));
      return m->Network();
    });
    Add(out, "POST", "/tools/master/network/own", [m, d](httpapi::Request& r) -> Result {
      m->AddOwnAddress(TextKey(*Body(r), "address",
                               "Send address: the master's own address, for example 10.10.0.200"));
      return m->Network();
    });
  }
  if (GatewayNetwork* g = d->gateway_network.get()) {
    Add(out, "GET", "/tools/gateway/network", [g, d](auto&) -> Result { return g->Network(); });
    Add(out, "PUT", "/tools/gateway/network", [g, d](httpapi::Request& r) -> Result {
      constexpr std::string_view kRefusal =
          "Send choice (this_pc, network or an address of this PC) and allowed";
      ObjectPtr body = Body(r);
      std::string choice = TextKey(*body, "choice", kRefusal);
      g->SaveNetwork(choice, TextKey(*body, "allowed", kRefusal, ""));
      return g->Network();
    });
    Add(out, "POST", "/tools/gateway/network/own", [g, d](httpapi::Request& r) -> Result {
      g->AddOwnAddress(TextKey(*Body(r), "address",
                               "Send address: the gateway's own address, for example 10.10.0.100"));
      return g->Network();
    });
  }
}

}  // namespace toolsapi::detail
