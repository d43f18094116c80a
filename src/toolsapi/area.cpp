#include "toolsapi/area.h"

#include <array>
#include <mutex>
#include <string_view>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/media_type.h"
#include "httpapi/multipart.h"
#include "httpapi/respond.h"
#include "runtime/pyval/pyval.h"
#include "tools/pycsv/pycsv.h"
#include "tools/pytext/pytext.h"
#include "tools/scan/service.h"
#include "tools/testpanel/testpanel.h"
#include "tools/trace/trace.h"
#include "toolsapi/routes.h"
#include "xlsx/xlsx.h"

namespace toolsapi {

using pyjson::Object;
using runtime::pyval::Obj;

namespace detail {

namespace {
constexpr std::string_view kPrefix = "/api/v1";
}  // namespace

static_assert(kWorkbookWork == static_cast<int64_t>(xlsx::kMaxPartBytes),
              "a workbook upload is charged what its reader may unpack");

void Add(RouteList& out, std::string_view method, std::string_view path, Operation op, bool polled,
         int64_t max_body, int64_t work_bytes) {
  out.push_back({std::string(method),
                 std::string(kPrefix) + std::string(path),
                 Frame(std::move(op)),
                 polled,
                 max_body,
                 {},
                 work_bytes});
}

Value Member(const Object& o, std::string_view key, Value fallback) {
  const Value* v = o.Find(key);
  return v ? *v : std::move(fallback);
}

std::string TextOr(const Object& o, std::string_view key, std::string fallback) {
  const Value* v = o.Find(key);
  return v && v->IsString() ? v->AsString() : std::move(fallback);
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

const Object& ObjectAt(const Object& o, std::string_view key) {
  static const Object empty;
  const Value* v = o.Find(key);
  return v && v->IsObject() ? *v->AsObject() : empty;
}

std::string TextOrRepr(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (!v) return "";
  return v->IsString() ? v->AsString() : tools::pytext::Repr(*v);
}

}  // namespace detail

namespace {

using namespace detail;
constexpr int64_t kMaxTraceBytes = 5 * 1024 * 1024;
// Room for the form's boundaries and part headers around a trace of kMaxTraceBytes.
constexpr int64_t kFormOverhead = 64 * 1024;
// The form of the trace preview: one trace and its part headers.
constexpr int64_t kMaxTraceBody = kMaxTraceBytes + kFormOverhead;
constexpr char kTraceTooLarge[] = "CSV trace exceeds 5 MB";
constexpr size_t kPreviewRows = 5;

Value Port(const Object& o) { return Member(o, "port", Value(int64_t{102})); }

std::vector<tools::scan::Card> CardsOf(const Deps& d, bool refresh) {
  return d.cards ? d.cards(refresh) : std::vector<tools::scan::Card>{};
}

// ---- explorer ----

// The items of a read or watch request: a list of objects with text "ref" and "fc".
List Items(const Object& body) {
  const Value* items = body.Find("items");
  auto fail = [] { return apperr::ValueError("Send items as a list of {ref, fc}"); };
  if (!items || !items->IsList()) throw fail();
  for (const Value& item : *items->AsList()) {
    if (!item.IsObject()) throw fail();
    const Value* ref = item.AsObject()->Find("ref");
    const Value* fc = item.AsObject()->Find("fc");
    if (!ref || !ref->IsString() || !fc || !fc->IsString()) throw fail();
  }
  return *items->AsList();
}

bool Confirmed(const Object& body) {
  const Value* v = body.Find("confirm");
  return v && v->IsBool() && v->AsBool();
}

// The explorer connection through a chosen card: the card is checked and remembered before
// the explorer connects from that card's address.
Value ConnectThrough(const Deps& d, const Object& body, const Value& card) {
  if (!card.IsString()) throw apperr::ValueError("Send the network card as text");
  Value host = Member(body, "host", Value(""));
  std::string host_text = host.IsString() ? host.AsString() : tools::pytext::Repr(host);
  std::string local = tools::scan::LocalFor(CardsOf(d, false), card.AsString(), host_text);
  if (d.memory) d.memory->Update("explorer", *Obj({"card", card}));
  return d.explorer->ConnectThrough(host, Port(body), local);
}

Download WatchCSV(const Object& status) {
  tools::pycsv::Writer csv("\r\n");
  csv.Row(List{"reference", "fc", "value", "status", "read_at_unix"});
  if (const Value* watch = status.Find("watch"); watch && watch->IsList()) {
    for (const Value& item : *watch->AsList()) {
      Object empty;
      const Object& o = item.IsObject() ? *item.AsObject() : empty;
      auto field = [&](std::string_view key) { return Member(o, key, Value("")); };
      Value at = Member(o, "at");
      csv.Row(List{field("ref"), field("fc"), field("text"), field("status"),
                   pyjson::Truthy(at) ? at : Value("")});
    }
  }
  std::string name = TextOr(status, "host");
  if (name.empty()) name = "device";
  for (char& c : name) {
    if (c == '.') c = '-';
  }
  return {csv.Take(), "text/csv; charset=utf-8", Attachment("watch-" + name + ".csv")};
}

void ExplorerRoutes(RouteList& out, const std::shared_ptr<const Deps>& d) {
  if (!d->explorer) return;
  Explorer* x = d->explorer.get();
  auto keep = d;
  Add(
      out, "GET", "/tools/explorer", [x, keep](auto&) -> Result { return x->Warm(); }, true);
  Add(out, "POST", "/tools/explorer/connect", [x, keep](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    if (const Value* card = body->Find("card")) return ConnectThrough(*keep, *body, *card);
    return x->ConnectThrough(Member(*body, "host", Value("")), Port(*body), "");
  });
  Add(out, "POST", "/tools/explorer/disconnect",
      [x, keep](auto&) -> Result { return x->Disconnect(); });
  Add(out, "GET", "/tools/explorer/devices", [x, keep](auto&) -> Result {
    return Obj({"names", x->Devices()});
  });
  Add(out, "GET", "/tools/explorer/nodes", [x, keep](httpapi::Request& r) -> Result {
    return Obj({"names", x->Nodes(Query(r, "device").value_or(""))});
  });
  Add(out, "GET", "/tools/explorer/node",
      [x, keep](httpapi::Request& r) -> Result { return x->Node(Query(r, "ref").value_or("")); });
  Add(out, "POST", "/tools/explorer/read", [x, keep](httpapi::Request& r) -> Result {
    return Obj({"values", x->Read(Items(*Body(r)))});
  });
  Add(out, "PUT", "/tools/explorer/watch", [x, keep](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    return x->SetWatch(Items(*body), Member(*body, "interval_ms"));
  });
  Add(out, "POST", "/tools/explorer/polling", [x, keep](httpapi::Request& r) -> Result {
    return pyjson::Truthy(Member(*Body(r), "on")) ? x->StartPolling() : x->StopPolling();
  });
  Add(out, "GET", "/tools/explorer/watch.csv",
      [x, keep](auto&) -> Result { return WatchCSV(*x->Status()); });
  Add(out, "POST", "/tools/explorer/operate", [x, keep](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    const Value* ref = body->Find("ref");
    if (!ref || !ref->IsString()) {
      throw apperr::ValueError("Send the control reference, for example LD0/XCBR1.Pos");
    }
    return x->Operate(ref->AsString(), Member(*body, "value"), Member(*body, "options"),
                      Confirmed(*body));
  });
  Add(out, "POST", "/tools/explorer/command", [x, keep](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    const Value* ref = body->Find("ref");
    const Value* action = body->Find("action");
    if (!ref || !ref->IsString() || !action || !action->IsString()) {
      throw apperr::ValueError(
          "Send the action (select, operate or cancel) and the control reference");
    }
    std::string kind = body->Has("kind") ? TextOr(*body, "kind") : "bool";
    return x->Command(action->AsString(), ref->AsString(), kind, Member(*body, "value"),
                      Member(*body, "options"), Confirmed(*body));
  });
}

// ---- activity and tool settings ----

ObjectPtr Activity(const Deps& d) {
  ObjectPtr gw = d.gateway ? d.gateway->Status() : Obj({"state", "stopped"});
  Value port;
  if (const Value* opened = gw->Find("opened"); opened && opened->IsObject()) {
    port = Member(*opened->AsObject(), "port");
  }
  int64_t clients = 0;
  if (const Value* c = gw->Find("clients"); c && c->IsList()) {
    clients = static_cast<int64_t>(c->AsList()->size());
  }
  Scanner::Snap snap = d.scanner ? d.scanner->Snapshot()
                                 : Scanner::Snap{"idle", Value(int64_t{0}), Value(int64_t{0})};
  ObjectPtr master = Obj({"state", "disconnected", "protocol", "", "host", "", "points", 0});
  bool master_busy = false;
  if (d.master) {
    ObjectPtr s = d.master->Status();
    master = Obj({"state", Member(*s, "state"), "protocol", Member(*s, "protocol"), "host",
                  Member(*s, "host"), "points", Member(*s, "points")});
    master_busy = d.master->Busy();
  }
  ObjectPtr explorer =
      d.explorer ? d.explorer->Activity()
                 : Obj({"state", "disconnected", "host", "", "polling", false, "watched", 0});
  ObjectPtr out =
      Obj({"gateway",
           Obj({"state", Member(*gw, "state"), "protocol", Member(*gw, "protocol"), "port", port,
                "clients", clients}),
           "explorer", explorer, "scan",
           Obj({"state", snap.state, "probed", snap.probed, "total", snap.total}), "master", master,
           "sequences", d.runtime ? d.runtime->RunningSequences() : int64_t{0}});

  std::string role = "gateway";
  if (const Value* r = gw->Find("role")) role = r->IsString() ? r->AsString() : "";
  const Value* state = gw->Find("state");
  bool busy = (state && state->IsString() && state->AsString() == "running") || master_busy;
  ObjectPtr locks = pyjson::NewObject();
  for (std::string_view each : kRoles) {
    if (std::string_view lock = RoleLock(role, each, busy); !lock.empty()) locks->Set(each, lock);
  }
  if (locks->Len() > 0) out->Set("role_locks", locks);
  return out;
}

void ToolRoutes(RouteList& out, const std::shared_ptr<const Deps>& d) {
  Add(
      out, "GET", "/activity", [d](auto&) -> Result { return Activity(*d); }, true);
  if (Memory* m = d->memory.get()) {
    Add(out, "GET", "/tools/memory", [m, d](auto&) -> Result { return m->Get(); });
    Add(out, "PUT", "/tools/memory/find", [m, d](httpapi::Request& r) -> Result {
      ObjectPtr body = Body(r);
      const Value* choice = body->Find("choice");
      if (!choice || !choice->IsString() || CodePoints(choice->AsString()) > 200) {
        throw apperr::ValueError("Send the chosen network as text");
      }
      return m->Update("find", *Obj({"choice", *choice}));
    });
  }
  if (Scanner* s = d->scanner.get()) {
    Add(out, "POST", "/tools/scan/preview", [s, d](httpapi::Request& r) -> Result {
      ObjectPtr body = Body(r);
      return s->Preview(Member(*body, "range", Value("")), Port(*body));
    });
    Add(out, "POST", "/tools/scan/start", [s, d](httpapi::Request& r) -> Result {
      ObjectPtr body = Body(r);
      return s->Start(Member(*body, "range", Value("")), Port(*body));
    });
    Add(out, "POST", "/tools/scan/stop", [s, d](auto&) -> Result { return s->Stop(); });
    Add(
        out, "GET", "/tools/scan", [s, d](auto&) -> Result { return s->Status(); }, true);
  }
}

// ---- network search ----

ObjectPtr Networks(const Deps& d, bool refresh) {
  std::vector<tools::scan::Card> cards = CardsOf(d, refresh);
  std::vector<tools::scan::Network> networks = tools::scan::Networks(cards);
  pyjson::ListPtr nets = pyjson::NewList();
  for (const auto& n : networks) {
    nets->push_back(
        Obj({"key", n.key, "card", n.card, "card_name", n.card_name, "kind", n.kind, "own", n.own,
             "range", n.range, "count", n.count, "state", n.state, "note", n.note}));
  }
  pyjson::ListPtr card_list = pyjson::NewList();
  for (const auto& c : cards) {
    pyjson::ListPtr addresses = pyjson::NewList();
    bool usable = false;
    for (const auto& a : c.addresses) {
      addresses->push_back(a.ip + "/" + std::to_string(a.prefix));
      usable = usable || tools::scan::UsableAddress(a.ip, a.prefix).has_value();
    }
    card_list->push_back(Obj({"guid", c.guid, "name", c.name, "kind", c.kind, "status", c.status,
                              "addresses", addresses, "usable", usable}));
  }
  Value settings = Member(*d.memory->Get(), "find");
  std::string stored = settings.IsObject() ? TextOr(*settings.AsObject(), "network") : "";
  std::string chosen;
  if (stored == "range") {
    chosen = stored;
  } else if (!stored.empty()) {
    for (const auto& n : networks) {
      if (n.key == stored) chosen = stored;
    }
  }
  for (std::string_view kind : {"virtual_lab", "ethernet", "wifi", "this_pc"}) {
    if (!chosen.empty()) break;
    for (const auto& n : networks) {
      if (n.kind == kind && n.state == "scan") {
        chosen = n.key;
        break;
      }
    }
  }
  if (chosen.empty()) chosen = "this-pc";
  return Obj({"networks", nets, "cards", card_list, "chosen", chosen, "settings", settings});
}

Result SearchNetwork(const Deps& d, const Object& body) {
  std::string key = TextOr(body, "network");
  Value port = Port(body);
  tools::scan::Service::CheckPort(port);
  std::vector<tools::scan::Network> networks = tools::scan::Networks(CardsOf(d, true));
  const tools::scan::Network* found = nullptr;
  for (const auto& n : networks) {
    if (n.key == key) {
      found = &n;
      break;
    }
  }
  if (!found) {
    throw apperr::ValueError("That network is no longer on this PC. Choose another network.");
  }
  if (found->state == "down") {
    throw apperr::ValueError(found->card_name +
                             " is not connected. Plug in its cable, then press Search.");
  }
  if (found->state == "empty") {
    throw apperr::ValueError(
        "No IEDs are running on the Trevalinor Lab network. Press Run first, then Search.");
  }
  d.scanner->StartGroups("network", found->card_name + " " + found->range,
                         tools::scan::GroupsOf({*found}), port);
  d.memory->Update("find", *Obj({"network", key, "port", port}));
  return d.scanner->Status();
}

tools::scan::Group RangeGroup(const Deps& d, const Object& body) {
  std::string range = TextOr(body, "range");
  range = std::string(tools::pytext::Trim(range));
  std::string card = TextOr(body, "card");
  std::vector<std::string> hosts = tools::scan::PlanTargets(range);
  std::vector<tools::scan::Card> cards = CardsOf(d, false);
  std::string local = tools::scan::LocalFor(cards, card, hosts.front());
  std::string card_name = "Specific range";
  for (const auto& c : cards) {
    if (c.guid == card) {
      card_name = c.name;
      break;
    }
  }
  return {"range", card, card_name, range, local, std::move(hosts)};
}

void FindRoutes(RouteList& out, const std::shared_ptr<const Deps>& d) {
  if (!d->scanner || !d->memory) return;
  Add(out, "GET", "/tools/scan/networks", [d](httpapi::Request& r) -> Result {
    return Networks(*d, Query(r, "refresh").value_or("") == "1");
  });
  Add(out, "POST", "/tools/scan/network",
      [d](httpapi::Request& r) -> Result { return SearchNetwork(*d, *Body(r)); });
  Add(out, "POST", "/tools/scan/plan", [d](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    tools::scan::Group g = RangeGroup(*d, *body);
    Value port = Port(*body);
    tools::scan::Service::CheckPort(port);
    return Obj({"count", static_cast<int64_t>(g.hosts.size()), "first", g.hosts.front(), "last",
                g.hosts.back(), "port", port, "local", g.local, "card_name", g.card_name});
  });
  Add(out, "POST", "/tools/scan/range", [d](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    tools::scan::Group g = RangeGroup(*d, *body);
    Value port = Port(*body);
    d->scanner->StartGroups("range", g.range, {g}, port);
    d->memory->Update(
        "find", *Obj({"network", "range", "specific", g.range, "card", g.card, "port", port}));
    return d->scanner->Status();
  });
}

// ---- test panel and trace preview ----

Result SavePanel(const Deps& d, httpapi::Request& r) {
  // The body is read before the runtime's life lock is taken, so a slow upload never holds
  // the simulation's lock; its failure is raised inside, where the save would have read it.
  std::exception_ptr read_error;
  Value value;
  try {
    value = StrictJSON(r);
  } catch (...) {
    read_error = std::current_exception();
  }
  auto save = [&] {
    if (read_error) std::rethrow_exception(read_error);
    pyjson::ListPtr clean = tools::testpanel::Validate(value, d.projects->IEDs());
    d.projects->SaveTestPanel(clean);
  };
  if (d.runtime) {
    d.runtime->Stopped(save);
  } else {
    save();
  }
  return Obj({"ok", true});
}

Result PreviewTrace(httpapi::Request& r) {
  if (r.content_length > kMaxTraceBody) {
    throw httpapi::HTTPError(413, "The data value transmitted exceeds the capacity limit.");
  }
  auto type = httpapi::Header(r, "Content-Type");
  auto media = type ? httpapi::ParseMediaType(*type) : std::nullopt;
  if (!media || media->type != "multipart/form-data") throw httpapi::ErrBadRequest();
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) throw httpapi::ErrBadRequest();
  std::string bytes = httpapi::detail::ReadBodyLimited(r, kMaxTraceBody);
  // Traces are read one at a time in the whole engine: the form, the decoded text and the
  // reader each hold a copy of up to 5 MB, and uploads that arrive together must not multiply
  // that. Only the first rows are kept.
  static std::mutex one_read;
  tools::trace::Preview preview;
  {
    std::lock_guard lock(one_read);
    httpapi::Form form = httpapi::ParseMultipart(bytes, boundary->second);
    std::string().swap(bytes);
    const httpapi::FilePart& file = httpapi::FileOf(form, "file");
    if (static_cast<int64_t>(file.data.size()) > kMaxTraceBytes) {
      throw apperr::ValueError(kTraceTooLarge);
    }
    preview =
        tools::trace::PreviewRows(Value(tools::trace::DecodeUTF8Sig(file.data)), kPreviewRows);
  }
  pyjson::ListPtr columns = pyjson::NewList();
  for (const auto& c : preview.header) columns->push_back(c);
  pyjson::ListPtr first = pyjson::NewList();
  for (const auto& row : preview.first) {
    pyjson::ListPtr cells = pyjson::NewList();
    for (const auto& cell : row) cells->push_back(cell);
    first->push_back(cells);
  }
  return Obj(
      {"columns", columns, "rows", first, "row_count", static_cast<int64_t>(preview.row_count)});
}

void PanelRoutes(RouteList& out, const std::shared_ptr<const Deps>& d) {
  if (d->projects) {
    Add(out, "PUT", "/project/test-panel",
        [d](httpapi::Request& r) -> Result { return SavePanel(*d, r); });
  }
  Add(
      out, "POST", "/traces/preview", [](httpapi::Request& r) -> Result { return PreviewTrace(r); },
      false, kMaxTraceBody);
  out.back().too_large = kTraceTooLarge;
}

}  // namespace

Area::Area(Deps deps) : deps_(std::make_shared<const Deps>(std::move(deps))) {}

std::vector<api::Route> Area::Routes() {
  RouteList out;
  ExplorerRoutes(out, deps_);
  ToolRoutes(out, deps_);
  FindRoutes(out, deps_);
  GatewayRoutes(out, deps_);
  PointRoutes(out, deps_);
  OwnPointRoutes(out, deps_);
  AddPointRoutes(out, deps_);
  MasterRoutes(out, deps_);
  MasterPointRoutes(out, deps_);
  MasterListRoutes(out, deps_);
  NetworkRoutes(out, deps_);
  PanelRoutes(out, deps_);
  return out;
}

}  // namespace toolsapi
