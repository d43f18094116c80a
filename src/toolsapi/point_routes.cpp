// The gateway's point lists in the tools area: the table, the checked save, the proposals, the
// CSV file, new own points with their typed-in values, and the add-points dialog (types,
// candidates, picks of one IED, pasted rows and the workbook). The point model decides; the
// routes read the request and shape the answer. Only the save and the own value store anything.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "base/base64.h"
#include "gateway/addpoints/catalog.h"
#include "gateway/addpoints/index.h"
#include "gateway/addpoints/results.h"
#include "gateway/addpoints/rows.h"
#include "gateway/addpoints/smart.h"
#include "gateway/addpoints/template.h"
#include "gateway/pointcsv.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "gateway/tables.h"
#include "memtrim/memtrim.h"
#include "runtime/pyval/pyval.h"
#include "tools/pytext/pytext.h"
#include "toolsapi/routes.h"

namespace toolsapi::detail {

namespace ap = gateway::addpoints;
using runtime::pyval::Obj;

namespace {

ListPtr TextList(const std::vector<std::string>& texts) {
  ListPtr out = pyjson::NewList();
  out->reserve(texts.size());
  for (const auto& t : texts) out->emplace_back(t);
  return out;
}

// The list being edited: the key's value when it is a list, else an empty one.
Value Editing(const Object& body, std::string_view key = "points") {
  // A missing key and a value of another type both read as an empty list, so a caller that sends
  // nothing to edit is served like one with no points yet.
  const Value* points = body.Find(key);
  return points && points->IsList() ? *points : Value(pyjson::NewList());
}

// The size check comes after the type check, so a value that is not a list counts as 0.
size_t Count(const Value& list) { return list.IsList() ? list.AsList()->size() : 0; }

// The saved list of the protocol in the gateway section; empty when there is none.
ListPtr SavedPoints(const Object& section, const std::string& protocol) {
  // A section without this protocol, or with something other than a list under it, reads as empty.
  // The export then still answers with the header alone.
  const Value* list = ObjectAt(section, "points").Find(protocol);
  return list && list->IsList() ? list->AsList() : pyjson::NewList();
}

// ---- point group ----

Result SavePoints(const Deps& d, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  // A running gateway refuses the save before the protocol or the points are looked at, so even a
  // good list is turned away until it is stopped.
  if (d.gateway->State() == "running") {
    throw apperr::ValueError("Stop the gateway before changing its point list");
  }
  std::string protocol = CheckProtocol(body->Find("protocol"));
  // The whole list is checked against the project's IEDs, and it is all or nothing: one problem
  // below holds back the good points too.
  gateway::CheckedPoints checked =
      gateway::ValidatePoints(protocol, Member(*body, "points"), d.projects->IEDs());
  if (!checked.problems.empty()) {
    // The problems go out beside the error text, so this refusal is built as an answer; a thrown
    // ValueError carries only its text.
    return Answer{400, Obj({"error", "Some points need attention before they can be saved",
                            "problems", TextList(checked.problems)})};
  }
  // The new list is set into copies of the points map and of the section, so their other keys
  // survive. With {"points":{"modbus":[...]},"x":1} stored, a save for iec104 keeps both the
  // modbus list and x.
  ObjectPtr section = d.gateway->Config();
  ObjectPtr points = CopyWith(ObjectAt(*section, "points"), protocol, checked.points);
  d.projects->SaveGateway(CopyWith(*section, "points", points));
  // The table is asked for after the save, so the client sees the gateway's own view of the stored
  // list instead of an echo of what it sent.
  return Obj({"points", d.gateway->Table(protocol)});
}

// A proposal over a large station reads and frees far more than it answers: the freed memory
// goes back to the system once the answer is out.
struct TrimSoon {
  // The request is made from the destructor, so it also goes out when the route leaves by a
  // refusal.
  ~TrimSoon() { memtrim::Soon(); }
};

Result ProposePoints(const Deps& d, httpapi::Request& r) {
  // Declared first and therefore destroyed last: the IEDs, the proposal and the other locals below
  // are already freed when the trim is asked for. Moved further down, it would ask while some of
  // them still hold memory.
  const TrimSoon trim;
  auto [body, protocol] = GatewayBody(r);
  List ieds = d.projects->IEDs();
  // The presence of mode picks the branch. Without it the plain proposal is made, and only there
  // is keep read; with it the smart proposal is made, which reads ieds and current instead.
  if (!body->Has("mode")) {
    gateway::Proposal proposal = gateway::Propose(ieds, protocol);
    ListPtr points = proposal.points;
    if (const Value* keep = body->Find("keep")) {
      // The own points the client wants to keep are joined to the proposed ones, and the joined
      // list replaces the proposal's. The notes of this step follow the notes of the proposal.
      auto [kept, notes] = gateway::KeepOwn(protocol, *points, *keep);
      points = kept;
      proposal.notes.insert(proposal.notes.end(), notes.begin(), notes.end());
    }
    return Obj({"points", Named(*points, ieds), "notes", TextList(proposal.notes)});
  }
  std::string mode = TextOrRepr(*body, "mode");
  if (mode != "replace" && mode != "add_new") {
    throw apperr::ValueError("Choose the mode: replace or add_new");
  }
  // The filter stays unset when ieds is missing or is not a list. An empty list gives a set that
  // is present but holds no id, which is a different thing to hand to Smart.
  std::optional<std::unordered_set<std::string>> filter;
  if (const Value* only = body->Find("ieds"); only && only->IsList()) {
    filter.emplace();
    for (const Value& id : *only->AsList()) {
      // An id that is not a text is taken by its printed form, so 7 and "7" name the same IED, as
      // they do in Named.
      filter->insert(id.IsString() ? id.AsString() : tools::pytext::Repr(id));
    }
  }
  ap::SmartResult smart =
      ap::Smart(ieds, protocol, mode == "add_new", filter, Editing(*body, "current"));
  ListPtr summary = pyjson::NewList();
  for (const auto& s : smart.summary) summary->emplace_back(s.JSON());
  return Obj(
      {"points", Named(*smart.points, ieds), "notes", TextList(smart.notes), "summary", summary});
}

// The file holds the stored list of the protocol, not the rows a client is still editing.
Result ExportPoints(const Deps& d, httpapi::Request& r) {
  std::string protocol = ProtocolQuery(r);
  ListPtr points = SavedPoints(*d.gateway->Config(), protocol);
  return Download{gateway::ExportCSV(*points, d.projects->IEDs()), "text/csv; charset=utf-8",
                  Attachment("gateway-" + protocol + "-points.csv")};
}

// The text is read into points, and these pass the same validation as a save. Problems do not
// refuse the request here: those of the reading come first, those of the validation after them,
// beside the points that came out of the check. Nothing is stored, so the client has to send the
// list to the save route.
Result ImportPoints(const Deps& d, httpapi::Request& r) {
  auto [body, protocol] = GatewayBody(r);
  List ieds = d.projects->IEDs();
  gateway::ImportedPoints imported = gateway::ImportCSV(TextOrRepr(*body, "text"), ieds);
  gateway::CheckedPoints checked = gateway::ValidatePoints(protocol, Value(imported.points), ieds);
  std::vector<std::string> problems = std::move(imported.problems);
  problems.insert(problems.end(), checked.problems.begin(), checked.problems.end());
  return Obj({"points", Named(*checked.points, ieds), "problems", TextList(problems)});
}

// ---- own points ----

Result NewOwn(httpapi::Request& r) {
  ObjectPtr body = Body(r);
  std::string protocol = CheckProtocol(body->Find("protocol"));
  std::string kind = TextOr(*body, "kind");
  Value points = Editing(*body);
  // Only a plain integer asks for a run; 3.0 or true make one point.
  if (const Value* count = body->Find("count"); count && count->IsInt()) {
    const Value* from = body->Find("from");
    // A start that is missing or not a plain integer counts as 0. Whether 0 is a usable address is
    // left to OwnRange, as is the range of count: a count of 0 comes back as a refused row, not as
    // an error.
    int64_t first = from && from->IsInt() ? from->AsInt() : 0;
    return RowsAnswer(
        ap::OwnRange(protocol, kind, count->AsInt(), first, TextOrRepr(*body, "name"), points));
  }
  // The points being edited go along so that the new point can be given an address that is still
  // free among them.
  return Obj({"point", gateway::NewOwnPoint(protocol, kind, points)});
}

Result OwnValue(Gateway& g, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  const Value* id = body->Find("point_id");
  const Value* value = body->Find("value");
  // Only the presence of value is checked, so a null passes on and the gateway decides about it.
  // The id has to be a text; a number is refused here and not converted.
  if (!id || !id->IsString() || !value) throw apperr::ValueError("Send point_id and value");
  return Obj({"point", g.SetOwnValue(id->AsString(), *value)});
}

// ---- add-points dialog ----

ObjectPtr Summary(const ap::IED& ied) {
  return Obj({"id", ied.ID(), "name", ied.Name(), "role", ied.Role()});
}

// The IED is found by its id, not by its name: "ied-1" is found where "IED1" is refused. The
// reference comes from the index, so the index has to stay in scope as long as the result is used.
const ap::IED& ChosenIED(const ap::Index& index, const Object& body) {
  const ap::IED* ied = index.ByID(TextOrRepr(body, "ied"));
  if (!ied) throw apperr::ValueError("This IED is not in the project");
  return *ied;
}

Result Candidates(const Deps& d, httpapi::Request& r) {
  auto [body, protocol] = GatewayBody(r);
  std::string kind = TextOr(*body, "kind");
  if (!gateway::Contains(gateway::kPointKinds, kind)) {
    throw apperr::ValueError("Choose a point type");
  }
  List ieds = d.projects->IEDs();
  ap::Index index(ieds);
  const ap::IED& ied = ChosenIED(index, *body);
  // The ids in the list being edited mark the candidates that are already taken. They stay in the
  // answer with that mark and are not dropped.
  ap::Candidates found =
      ap::CandidatesOf(ied, kind, TextOrRepr(*body, "q"), ap::TakenIDs(Editing(*body)));
  ListPtr items = pyjson::NewList();
  items->reserve(found.list.size());
  for (const auto& c : found.list) items->emplace_back(c.JSON());
  return Obj({"items", items, "total", static_cast<int64_t>(found.total), "ied", Summary(ied)});
}

Result FromIED(const Deps& d, httpapi::Request& r) {
  auto [body, protocol] = GatewayBody(r);
  List ieds = d.projects->IEDs();
  ap::Index index(ieds);
  const ap::IED& ied = ChosenIED(index, *body);
  std::string kind = TextOr(*body, "kind");
  Value points = Editing(*body);
  const Value* sent = body->Find("picks");
  // Both arms of the choice below are existing lists, so picks binds to one of them without a
  // copy. This empty one has to live as long as picks does.
  const List empty;
  const List& picks = sent && sent->IsList() ? *sent->AsList() : empty;
  // The ticked signals and the list being edited share one limit: 4990 points and 10 picks make
  // 5000 and pass, 11 picks make 5001 and are refused. Picks that are missing or not a list end in
  // the same refusal.
  if (picks.empty() || picks.size() + Count(points) > gateway::kMaxPoints) {
    throw apperr::ValueError("Tick at least one signal (a gateway holds at most 5000 points)");
  }
  std::vector<ap::Pick> chosen;
  chosen.reserve(picks.size());
  for (const Value& p : picks) {
    if (!p.IsObject()) throw apperr::ValueError("Send each ticked signal as an object");
    const Object& o = *p.AsObject();
    ap::Pick pick{TextOrRepr(o, "ref"), std::string(tools::pytext::Trim(TextOrRepr(o, "name"))), 0,
                  false};
    // An address that does not read as an integer is not an error: has_address stays false and one
    // is allocated. So 12 is taken as typed, while 12.0 is treated as if no address was given.
    if (const Value* address = o.Find("address")) {
      if (auto n = tools::pytext::Int64(*address)) {
        pick.address = *n;
        pick.has_address = true;
      }
    }
    chosen.push_back(std::move(pick));
  }
  const Value* with = body->Find("with_status");
  // A missing key means yes, but a key that is sent has to be a plain true: 1 or "true" counts as
  // no.
  bool with_status = !with || (with->IsBool() && with->AsBool());
  ObjectPtr answer =
      RowsAnswer(ap::FromIED(protocol, ied, kind, chosen, with_status, points, ieds));
  answer->Set("ied", Summary(ied));
  return answer;
}

// The rows of a pasted table or an uploaded sheet, checked against the list being edited. The
// reading stops at the first row that the list has no room for.
Result CheckCells(const Deps& d, const Object& body, const std::string& protocol,
                  const ap::RowSource& cells, bool from_file) {
  List ieds = d.projects->IEDs();
  ap::Index index(ieds);
  Value points = Editing(body);
  const size_t editing = Count(points);
  // The sizes are unsigned, so a list already over the limit would wrap the subtraction to a huge
  // room; it gets 0 instead. With 4995 points being edited the room is 5.
  const size_t room = editing < gateway::kMaxPoints ? gateway::kMaxPoints - editing : 0;
  ap::TableRows table = ap::ReadTable(cells, protocol, index, room);
  if (table.rows.empty()) {
    throw apperr::ValueError(
        from_file ? "No rows were found in the file. Fill in the rows (below the title row) of "
                    "the Points sheet, save the file and choose it again."
                  : "No rows were found. Copy the rows in Excel (with or without the title row) "
                    "and paste them here.");
  }
  // The columns go along so that the client can see how the title row was understood.
  return RowsAnswer(ap::CheckRows(protocol, table.rows, table.lines, index, ieds, points),
                    &table.columns);
}

Result UploadWorkbook(const Deps& d, httpapi::Request& r) {
  auto [body, protocol] = GatewayBody(r);
  // The upload is decoded and read in memory; the body limit bounds it.
  std::optional<std::string> bytes = base::Base64Decode(TextOrRepr(*body, "data"));
  // Text that is not base64 gets the same message as bytes that are no workbook; to the user both
  // are a wrong file.
  if (!bytes) throw apperr::ValueError(std::string(ap::kWorkbookError));
  return CheckCells(d, *body, protocol, ap::WorkbookRows(*bytes), true);
}

}  // namespace

ListPtr Named(const List& points, const List& ieds) {
  std::unordered_map<std::string, std::pair<Value, Value>> by_id;  // name, role
  // Ids are compared as texts on both sides, so an IED stored with the number 7 is found by a
  // point that says "7".
  auto id_text = [](const Value& v) {
    return v.IsString() ? v.AsString() : tools::pytext::Repr(v);
  };
  for (const Value& ied : ieds) {
    Value id = gateway::GetAny(ied, "id");
    // Assignment lets a later IED with the same id replace the earlier one, so the last name and
    // role win.
    by_id[id_text(id)] = {gateway::GetAny(ied, "name"), gateway::GetAny(ied, "role")};
  }
  ListPtr out = pyjson::NewList();
  out->reserve(points.size());
  for (const Value& point : points) {
    Value name("Own point");
    bool monitor_only = false;
    // An own point belongs to no IED, so the lookup is skipped and it is never marked
    // monitor_only, even when it carries an ied key.
    if (!gateway::IsOwn(point)) {
      auto it = by_id.find(id_text(gateway::GetAny(point, "ied")));
      name = it == by_id.end() ? Value("?") : it->second.first;
      // Only an IED that is found and whose role is exactly the text "simulated" clears the mark.
      // An unknown IED, a missing role and any other role set it.
      monitor_only = it == by_id.end() || !it->second.second.IsString() ||
                     it->second.second.AsString() != "simulated";
    }
    // The two keys are set on a copy, so the caller's list, which may be the stored one, stays
    // without them. The points have to be objects by the time they come here.
    ObjectPtr copy = CopyWith(*point.AsObject(), "ied_name", name);
    copy->Set("monitor_only", monitor_only);
    out->emplace_back(std::move(copy));
  }
  return out;
}

// Every row is answered with its own result, but the points are handed out only when all rows are
// good, so a client cannot add half a table. The columns key is present only when the caller
// passes columns.
ObjectPtr RowsAnswer(const std::vector<ap::Result>& rows, const std::vector<std::string>* columns) {
  bool ok = ap::OK(rows);
  ObjectPtr answer =
      Obj({"rows", ap::JSON(rows), "points", ok ? ap::Points(rows) : pyjson::NewList(), "ok", ok});
  if (columns) answer->Set("columns", TextList(*columns));
  return answer;
}

void PointRoutes(RouteList& out, const DepsPtr& d) {
  if (!d->gateway || !d->projects) return;
  Add(
      out, "GET", "/tools/gateway/points",
      [d](httpapi::Request& r) -> Result {
        // A converter serves every watched value of its device, up to the received table's
        // rows: the table is answered a page at a time.
        const Window w = PageArgs(r);
        ListPtr all = d->gateway->Table(ProtocolQuery(r));
        // An offset past the end is pulled back to the size and gives an empty page. The limit is
        // then compared with what is left, so offset and limit are never added unchecked: of 12000
        // rows, offset 10000 and limit 5000 give rows 10000 to 11999.
        const size_t begin = std::min(w.offset, all->size());
        const size_t end = begin + std::min(w.limit, all->size() - begin);
        // A table that fits on one page is answered as it is, without copying its rows.
        if (begin == 0 && end == all->size()) return PageAnswer(all, all->size(), w);
        return PageAnswer(pyjson::NewList(List(all->begin() + begin, all->begin() + end)),
                          all->size(), w);
      },
      true);
  Add(out, "PUT", "/tools/gateway/points",
      [d](httpapi::Request& r) -> Result { return SavePoints(*d, r); });
  Add(out, "POST", "/tools/gateway/propose",
      [d](httpapi::Request& r) -> Result { return ProposePoints(*d, r); });
  Add(out, "GET", "/tools/gateway/points.csv",
      [d](httpapi::Request& r) -> Result { return ExportPoints(*d, r); });
  Add(out, "POST", "/tools/gateway/points.csv",
      [d](httpapi::Request& r) -> Result { return ImportPoints(*d, r); });
  // This sets the text on the route added last, so it has to stay directly behind the CSV upload;
  // a route added in between would get it instead.
  out.back().too_large = "The CSV file is larger than 2 MB";
}

void OwnPointRoutes(RouteList& out, const DepsPtr& d) {
  if (!d->gateway) return;
  // The bare pointer stays valid because the route that uses it also holds d, which owns the
  // gateway.
  Gateway* g = d->gateway.get();
  Add(out, "POST", "/tools/gateway/points/new",
      [](httpapi::Request& r) -> Result { return NewOwn(r); });
  Add(out, "PUT", "/tools/gateway/points/value",
      [g, d](httpapi::Request& r) -> Result { return OwnValue(*g, r); });
}

void AddPointRoutes(RouteList& out, const DepsPtr& d) {
  // These routes check and propose but do not touch the gateway service, so the projects alone are
  // enough for them.
  if (!d->projects) return;
  Add(out, "GET", "/tools/gateway/types", [](httpapi::Request& r) -> Result {
    ListPtr types = pyjson::NewList();
    for (const auto& t : ap::Types(ProtocolQuery(r))) types->emplace_back(ap::JSON(t));
    return Obj({"types", types});
  });
  Add(out, "POST", "/tools/gateway/candidates",
      [d](httpapi::Request& r) -> Result { return Candidates(*d, r); });
  Add(out, "POST", "/tools/gateway/points/from-ied",
      [d](httpapi::Request& r) -> Result { return FromIED(*d, r); });
  Add(out, "POST", "/tools/gateway/points/rows", [d](httpapi::Request& r) -> Result {
    auto [body, protocol] = GatewayBody(r);
    const std::string text = TextOrRepr(*body, "text");
    return CheckCells(*d, *body, protocol, ap::PastedRows(text), false);
  });
  Add(out, "GET", "/tools/gateway/points.xlsx", [d](httpapi::Request& r) -> Result {
    std::string protocol = ProtocolQuery(r);
    List ieds = d->projects->IEDs();
    return Download{ap::Template(protocol, ap::Index(ieds)),
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                    Attachment("gateway-" + protocol + "-template.xlsx")};
  });
  Add(
      out, "POST", "/tools/gateway/points.xlsx",
      [d](httpapi::Request& r) -> Result { return UploadWorkbook(*d, r); }, false,
      httpapi::kDefaultRouteBodyBytes, kWorkbookWork);
}

}  // namespace toolsapi::detail
