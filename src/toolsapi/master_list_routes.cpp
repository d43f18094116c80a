// The SCADA-master page of the tools area, second half: the master's own point list per
// protocol with its types and read ranges, new rows planned one by one, as a run, from the
// station gateway's list, from received values, from pasted text or a workbook, the list beside
// what the device sent, and the list as CSV or template. Only the save and the IED-check flag
// store anything; every plan is answered for the page to save.
#include <map>
#include <string>

#include "apperr/error.h"
#include "base/base64.h"
#include "gateway/addpoints/catalog.h"
#include "gateway/addpoints/rows.h"
#include "gateway/masterpoints/compare.h"
#include "gateway/masterpoints/exchange.h"
#include "gateway/masterpoints/planner.h"
#include "gateway/masterpoints/points.h"
#include "gateway/masterpoints/table.h"
#include "gateway/settings.h"
#include "project/pyval/pyval.h"
#include "runtime/pyval/pyval.h"
#include "tools/pytext/pytext.h"
#include "toolsapi/routes.h"

namespace toolsapi::detail {

namespace mp = gateway::masterpoints;
using runtime::pyval::Obj;

namespace {

// A longer name is cut to this length, not refused.
constexpr size_t kMaxNameChars = 100;

// The table, data_type and registers keys are present only for a type that has a table; for the
// others they are left out, not sent empty.
ObjectPtr TypeJSON(const gateway::addpoints::MasterType& t) {
  ObjectPtr o = Obj({"kind", t.key, "name", t.name, "type_id", t.type_id, "most_used", t.most_used,
                     "group", t.group, "command", t.command});
  if (!t.table.empty()) {
    o->Set("table", t.table).Set("data_type", t.data_type).Set("registers", t.Registers());
  }
  return o;
}

// The protocol and the points come from one PointList call, so the types and read ranges answered
// belong to the same list. Read ranges are worked out for modbus alone; another protocol gets an
// empty list. The save route answers with this too.
ObjectPtr MasterList(Master& m) {
  auto [protocol, points] = m.PointList();
  ListPtr types = pyjson::NewList();
  for (const auto& t : gateway::addpoints::MasterTypes(protocol)) types->emplace_back(TypeJSON(t));
  return Obj({"protocol", protocol, "points", points, "types", types, "check_ied", m.CheckIED(),
              "auto_ranges", protocol == "modbus" ? mp::PollRanges(*points) : pyjson::NewList()});
}

// Sets the key on the plan it was given and returns that same object, so no copy is made.
ObjectPtr WithColumns(ObjectPtr plan, const std::vector<std::string>& columns) {
  ListPtr names = pyjson::NewList();
  for (const auto& c : columns) names->emplace_back(c);
  plan->Set("columns", names);
  return plan;
}

// Plans rows against the current list and stores nothing. With an integer count the rows are a run
// made from type, from, count and name; otherwise the whole body describes one point.
ObjectPtr NewRows(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  auto [protocol, list] = m.PointList();
  // Only a plain integer count asks for a run; 3.0 plans one point from the whole body.
  if (const Value* count = body->Find("count"); count && count->IsInt()) {
    const Value* from = body->Find("from");
    // Once a run is asked for, a missing start or one that is not an integer is refused; it does
    // not fall back to planning one point.
    if (!from || !from->IsInt()) throw apperr::ValueError("Type the address of the first point");
    // Trimmed before it is cut, so blanks around the name do not use up its 100 characters.
    std::string name(
        project::pyval::FirstChars(tools::pytext::Trim(TextOrRepr(*body, "name")), kMaxNameChars));
    return mp::PlanJSON(
        mp::Range(protocol, TextOrRepr(*body, "type"), from->AsInt(), count->AsInt(), name, *list));
  }
  return mp::PlanJSON(mp::One(protocol, Value(body), *list));
}

ObjectPtr CopyGateway(const Deps& d, httpapi::Request& r) {
  Body(r);
  auto [protocol, list] = d.master->PointList();
  // With no gateway service an empty configuration takes its place, and the rest of the method
  // runs the same way.
  ObjectPtr section = d.gateway ? d.gateway->Config() : gateway::EmptyGateway();
  const Value* found = ObjectAt(*section, "points").Find(protocol);
  const List none;
  // This refers into section, or to none when the protocol has no list there. Both must live until
  // the size is read at the end.
  const List& points = found && found->IsList() ? *found->AsList() : none;
  std::map<std::string, std::string, std::less<>> names;
  if (d.projects) {
    // Maps each IED's id to its name for the planner. Entries that are not objects are skipped, a
    // repeated id keeps the last name, and without a projects service the map stays empty.
    for (const Value& ied : d.projects->IEDs()) {
      const Object* o = ied.IsObject() ? ied.AsObject().get() : nullptr;
      if (o) names[TextOr(*o, "id")] = TextOr(*o, "name");
    }
  }
  mp::FromGatewayResult copied = mp::FromGateway(protocol, points, *list, names);
  ObjectPtr plan = mp::PlanJSON(copied.rows);
  ListPtr notes = pyjson::NewList();
  for (const auto& n : copied.notes) notes->emplace_back(n);
  // Counts the gateway's whole list for this protocol, not the rows planned from it.
  plan->Set("notes", notes).Set("gateway_points", static_cast<int64_t>(points.size()));
  return plan;
}

ObjectPtr FromReceived(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  List keys;
  // Keys that are not texts are dropped without a refusal. When keys is missing or not a list, the
  // planner is given an empty list.
  if (const Value* sent = body->Find("keys"); sent && sent->IsList()) {
    for (const Value& k : *sent->AsList()) {
      if (k.IsString()) keys.push_back(k);
    }
  }
  ListPtr rows = m.Points();
  auto [protocol, list] = m.PointList();
  return mp::PlanJSON(mp::FromReceived(protocol, *rows, keys, *list));
}

// Compares the point list with the received rows and, when the flag is on and there is a gateway,
// adds a check to the rows that are linked. The flag is answered either way.
ObjectPtr CompareList(const Deps& d) {
  Master& m = *d.master;
  ListPtr rows = m.Points();
  auto [protocol, list] = m.PointList();
  ObjectPtr comparison = mp::Compare(protocol, *list, *rows, m.Link());
  bool check = m.CheckIED();
  comparison->Set("check_ied", check);
  if (check && d.gateway) {
    if (const Value* compared = comparison->Find("rows"); compared && compared->IsList()) {
      // The rows are shared objects, so setting a key through row changes the comparison that is
      // returned.
      for (const Value& row : *compared->AsList()) {
        if (!row.IsObject()) continue;
        mp::FromLink from = mp::FromOf(Member(*row.AsObject(), "point"));
        // A point without a link has nothing to be looked up in the gateway, so its row gets no
        // check key.
        if (!from.linked) continue;
        mp::Mapped mapped = d.gateway->Mapped(from.protocol, from.address, from.kind);
        row.AsObject()->Set("check", mp::CheckAgainstIED(protocol, *row.AsObject(), mapped));
      }
    }
  }
  return comparison;
}

ObjectPtr UploadList(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  auto [protocol, list] = m.PointList();
  // The upload is decoded and read in memory; the body limit bounds it.
  std::optional<std::string> bytes = base::Base64Decode(TextOrRepr(*body, "data"));
  // Data that is not Base64 gets the workbook refusal and never reaches the planner.
  if (!bytes) throw apperr::ValueError(std::string(gateway::addpoints::kWorkbookError));
  mp::TablePlan plan;
  // Whatever the planner throws is turned into the refusal type used by the other checks here,
  // with its message kept for the page.
  try {
    plan = mp::PlanWorkbook(protocol, *bytes, *list);
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  return WithColumns(mp::PlanJSON(plan.rows), plan.columns);
}

}  // namespace

// Without a master no route of this group is added. The handlers hold m as a bare pointer to what
// d owns, so those that use m capture d as well; keep the two together in a new handler.
void MasterListRoutes(RouteList& out, const DepsPtr& d) {
  if (!d->master) return;
  Master* m = d->master.get();
  Add(out, "GET", "/tools/master/list", [m, d](auto&) -> Result { return MasterList(*m); });
  Add(out, "PUT", "/tools/master/list", [m, d](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    const Value* points = body->Find("points");
    // Only a missing key is refused here; what the value may be is left to SaveList.
    if (!points) throw apperr::ValueError("Send the point list as points");
    m->SaveList(*points);
    // The list is read again after the save, so the page gets what is now stored and not an echo
    // of its request.
    return MasterList(*m);
  });
  Add(out, "PUT", "/tools/master/list/check-ied", [m, d](httpapi::Request& r) -> Result {
    Value on = Member(*Body(r), "on");
    // Only a real Boolean is taken; 1 or the text "true" is refused and the flag stays as it was.
    if (!on.IsBool()) throw apperr::ValueError("Send on: true or false");
    m->SetCheckIED(on.AsBool());
    return Obj({"check_ied", on.AsBool()});
  });
  Add(out, "POST", "/tools/master/list/new",
      [m, d](httpapi::Request& r) -> Result { return NewRows(*m, r); });
  Add(out, "POST", "/tools/master/list/copy-gateway",
      [d](httpapi::Request& r) -> Result { return CopyGateway(*d, r); });
  Add(out, "POST", "/tools/master/list/from-received",
      [m, d](httpapi::Request& r) -> Result { return FromReceived(*m, r); });
  Add(out, "GET", "/tools/master/list/compare", [d](auto&) -> Result { return CompareList(*d); });
  // The list-file group.
  Add(out, "POST", "/tools/master/list/rows", [m, d](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    auto [protocol, list] = m->PointList();
    mp::TablePlan plan = mp::PlanText(protocol, TextOrRepr(*body, "text"), *list);
    return WithColumns(mp::PlanJSON(plan.rows), plan.columns);
  });
  // The template depends on the protocol alone, so the points are not used.
  Add(out, "GET", "/tools/master/list.xlsx", [m, d](auto&) -> Result {
    std::string protocol = m->PointList().first;
    return Download{mp::Template(protocol),
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                    Attachment("master-" + protocol + "-template.xlsx")};
  });
  // The body limit given here is the bound UploadList relies on when it decodes the whole file in
  // memory.
  Add(
      out, "POST", "/tools/master/list.xlsx",
      [m, d](httpapi::Request& r) -> Result { return UploadList(*m, r); }, false,
      httpapi::kDefaultRouteBodyBytes, kWorkbookWork);
  Add(out, "GET", "/tools/master/list.csv", [m, d](auto&) -> Result {
    auto [protocol, list] = m->PointList();
    return Download{mp::ExportCSV(protocol, *list), "text/csv; charset=utf-8",
                    Attachment("master-" + protocol + "-point-list.csv")};
  });
}

}  // namespace toolsapi::detail
