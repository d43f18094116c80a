/*
 * Answers the gateway's questions about served points from the master's link, display rows, routes
 * and received table. Points and Table share Map, which joins the display rows with the routes of
 * the section; SampleOf goes straight to the received row, and Relay turns the route inside a
 * point into a device command. A point's "remote" key ties it back to the master's row, and a
 * "route" object marks it as a command.
 */
#include "gateway/service/bridge.h"

#include <map>
#include <vector>

#include "apperr/error.h"
#include "gateway/converter.h"
#include "gateway/master.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace {

namespace pt = tools::pytext;

// A missing or non-list entry counts as no routes, so the result can be dereferenced without a
// check.
ListPtr RoutesOf(const Object& section) {
  const Value* routes = section.Find("routes");
  return routes && routes->IsList() ? routes->AsList() : pyjson::NewList();
}

}  // namespace

// Returns the master's rows beside the mapped points, since Table looks up texts in the very rows
// the mapping was made from.
MasterConverter::All MasterConverter::Map(const std::string& protocol) {
  auto section = m_->Config();
  ListPtr points = m_->Points();
  MappedPoints mapped = MapPoints(*points, protocol, *RoutesOf(*section));
  return {{mapped.points, std::move(mapped.problems)}, points};
}

Converter::Mapped MasterConverter::Points(const std::string& protocol) {
  // Checked before the wait, so a caller without a link is refused at once and not after up to 60
  // s.
  if (!m_->LinkOpen())
    throw apperr::Error(apperr::Kind::kInvalid,
                        "Connect to the device first: the converter serves the points Trevalinor "
                        "reads from it");
  m_->WaitAsked(kConverterAskWait);  // a late first read only means fewer points
  All all = Map(protocol);
  if (!all.mapped.points || all.mapped.points->empty())
    throw apperr::Error(apperr::Kind::kInvalid,
                        "No watched points from the device yet. Ask for all values, or tick the "
                        "points to serve.");
  return std::move(all.mapped);
}

Sample MasterConverter::SampleOf(const Object& point) {
  const std::string protocol = Text(m_->Config(), "protocol");
  const std::string key = Plain(point.Find("remote"));
  std::string device_protocol = protocol;
  // The row itself is kept: merges replace rows and never change one, so it stays as read.
  ObjectPtr row;
  m_->WithTable([&](const Object& table, const ListPtr& device) {
    // Quality bits are read by the protocol that delivered them, so the device record wins over
    // the section's protocol.
    if (device && !device->empty()) device_protocol = Plain(&device->front());
    const Value* entry = table.Find(key);
    // An empty row counts as no row: the sample then carries value 0 and is not ok.
    if (!entry || !entry->IsObject() || entry->AsObject()->Len() == 0) return;
    row = entry->AsObject();
  });
  bool good = false;
  if (row) {
    const Value* quality = row->Find("quality");
    // No quality words means good; a missing quality is read as 0.
    good = QualityWords(device_protocol, quality ? *quality : Value(int64_t{0}), Text(row, "group"))
               .empty();
  }
  // RemoteSample reads the point's id and kind only; a missing one stays missing.
  std::vector<Object::Entry> ident;
  for (const char* k : {"id", "kind"})
    if (const Value* v = point.Find(k)) ident.push_back({k, *v});
  ObjectPtr subset = Object::FromEntries(std::move(ident));
  ObjectPtr o = RemoteSample(Value(subset), row ? Value(row) : Value(), good, m_->LinkOpen());
  Sample s;
  s.id = Text(o, "id");
  s.value = o->Get("value").value_or(Value(int64_t{0}));
  s.quality = o->Get("quality").value_or(Value(int64_t{0}));
  s.time_ms = o->Get("time_ms").value_or(Value(int64_t{0}));
  const Value* ok = o->Find("source_ok");
  s.source_ok = ok && ok->IsBool() && ok->AsBool();
  return s;
}

std::pair<bool, std::string> MasterConverter::Relay(const Object& point, bool on, bool allowed) {
  // Tested before the permission, so a status point is reported as such even while commands are
  // switched off.
  const Value* route = point.Find("route");
  if (!route || !route->IsObject()) return {false, "this point is not a command"};
  if (!allowed) return {false, "commands to real devices are switched off in the gateway settings"};
  const Object& r = *route->AsObject();
  const std::string kind = Text(&r, "kind");
  auto command = pyjson::NewObject();
  // DeviceValue translates on or off for the route's kind: on becomes 2 for a double and 1 for a
  // single.
  command->Set("kind", r.Get("kind").value_or(Value()))
      .Set("address", r.Get("address").value_or(Value()))
      .Set("value", DeviceValue(*route, on))
      .Set("select", r.Get("select").value_or(false));
  if (kind == "binary_output") command->Set("code", "latch");
  ObjectPtr reply = m_->Command(command, kConverterSender);
  if (!reply) return {false, ""};
  const Value* ok = reply->Find("ok");
  const Value* text = reply->Find("text");
  // Success follows truthiness, so a missing ok or a 0 is a refusal; a text that is no string is
  // printed as Plain shows it.
  return {ok && pyjson::Truthy(*ok), text ? Plain(text) : std::string()};
}

ListPtr MasterConverter::Table(const std::string& protocol) {
  auto rows = pyjson::NewList();
  if (!m_->LinkOpen()) return rows;
  All all = Map(protocol);
  // The pointers lead into all.master_points, so that list must outlive the map. With duplicate
  // keys the later row wins.
  std::map<std::string, const Object*> by_key;
  for (const Value& v : *all.master_points)
    if (v.IsObject()) by_key[Plain(v.AsObject()->Find("key"))] = v.AsObject().get();
  for (const Value& v : *all.mapped.points) {
    const Object& point = *v.AsObject();
    auto row = CopyObject(point);
    row->Set("ied_name", "Device").Set("ied_role", "real").Set("monitor_only", false);
    const Value* remote = point.Find("remote");
    // A command point has no "remote" and takes the else branch.
    auto it = remote ? by_key.find(Plain(remote)) : by_key.end();
    if (it != by_key.end()) {
      const Object& m = *it->second;
      const Value* good = m.Find("good");
      const Value* stale = m.Find("stale");
      // Online needs a truthy "good" and no truthy "stale", so a row without "good" shows as
      // offline.
      row->Set("value_text",
               Plain(m.Find("value_text")) + " \u00b7 " + Plain(m.Find("quality_text")))
          .Set("online", good && pyjson::Truthy(*good) && !(stale && pyjson::Truthy(*stale)));
    } else {
      row->Set("value_text", "relayed to the device").Set("online", false);
    }
    rows->push_back(row);
  }
  return rows;
}

}  // namespace gateway::service
