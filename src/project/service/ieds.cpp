// The edits that change the set of IEDs: SCL import, templates, re-import and removal.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "memtrim/memtrim.h"
#include "project/edits/reimport.h"
#include "project/edits/removal.h"
#include "project/netset/netset.h"
#include "project/service/cow.h"
#include "project/service/service.h"
#include "project/settings.h"
#include "scl/document.h"
#include "scl/labtemplate.h"
#include "scl/xmldoc/xmldoc.h"
#include "store/archive/encoder.h"
#include "store/recovery/recovery.h"

namespace project::service {
namespace {

// Each IED has one SCL text, so an archive holds at most as many texts as a project has IEDs.
static_assert(static_cast<int64_t>(kIEDLimit) <= store::archive::kMaxSourceFiles);

// Asks for freed memory to go back to the system on every way out of a large import or removal.
struct TrimSoon {
  // A destructor also runs when an import throws. Each edit declares this before its other locals,
  // so those locals, the lock among them, are gone by the time the request is made.
  ~TrimSoon() { memtrim::Soon(); }
};

// A failed re-import import explained when the file simply lacks the wanted IED.
[[noreturn]] void ExplainMissing(const std::exception_ptr& failure, std::string_view text,
                                 const std::string& wanted) {
  std::vector<std::string> names;
  try {
    const scl::Document doc = scl::ParseDocument(text);
    for (const scl::Element* ied : doc.root->FindAll("IED")) {
      if (auto name = ied->Get("name")) names.emplace_back(*name);
    }
  } catch (...) {
    // A text that cannot even be parsed has no names to offer, so the import's own error is the
    // one reported.
    std::rethrow_exception(failure);
  }
  // The wanted IED is there, so the import failed for some other reason and its error must not be
  // replaced by a misleading one.
  if (std::find(names.begin(), names.end(), wanted) != names.end()) {
    std::rethrow_exception(failure);
  }
  // Sorting makes the message independent of the order of the IEDs in the file.
  std::sort(names.begin(), names.end());
  if (names.empty()) throw apperr::New("This file has no IED. Choose the CID of " + wanted);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  throw apperr::New("This file has no IED named " + wanted + "; it has " + joined +
                    ". Choose the CID of " + wanted + " (the IED name must stay the same)");
}

// The distinct text "ref" values of the object entries of an IED's list under key.
std::set<std::string> Refs(const Object& ied, std::string_view key) {
  std::set<std::string> out;
  const Value* list = ied.Find(key);
  if (list == nullptr || !list->IsList()) return out;
  // An imported IED's signals are read one at a time from their table, which stays compact.
  pyjson::ForEachItem(*list, [&](const Value& e) {
    const Object* o = e.GetObject();
    const Value* ref = o != nullptr ? o->Find("ref") : nullptr;
    if (ref != nullptr && ref->IsString()) out.insert(ref->AsString());
    return true;
  });
  return out;
}

// Compares the two lists by their distinct refs, so a repeated ref counts once and order does not
// matter. With refs a, b before and b, c, d after, the answer is before 2, after 3, added 2,
// removed 1.
ObjectPtr Counts(const Object& old_ied, const Object& new_ied, std::string_view key) {
  const std::set<std::string> before = Refs(old_ied, key), after = Refs(new_ied, key);
  int64_t added = 0, removed = 0;
  for (const auto& r : after) added += before.count(r) == 0 ? 1 : 0;
  for (const auto& r : before) removed += after.count(r) == 0 ? 1 : 0;
  ObjectPtr out = pyjson::NewObject();
  out->Set("before", static_cast<int64_t>(before.size()))
      .Set("after", static_cast<int64_t>(after.size()))
      .Set("added", added)
      .Set("removed", removed);
  return out;
}

// An absent key becomes an explicit null, so the answer keeps the same keys whatever the IED
// lacks.
Value Field(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr ? *v : Value(nullptr);
}

// Describes a re-import without carrying it out: applied starts as false, and Reimport turns it to
// true only after its commit.
ObjectPtr ReimportAnswer(const Object& old_ied, const Object& new_ied, const ReimportPlan& plan) {
  const Value* old_source = old_ied.Find("source");
  const Value* new_source = new_ied.Find("source");
  // When a source is missing, comparing the pointers yields true only if both are null. Two IEDs
  // without a source thus count as the same file, and one with and one without do not.
  const bool same_file = old_source == nullptr || new_source == nullptr
                             ? old_source == new_source
                             : history::Identical(*old_source, *new_source);
  auto lost = pyjson::NewList();
  for (const auto& l : plan.lost) {
    ObjectPtr o = pyjson::NewObject();
    o->Set("where", l.where).Set("ref", l.ref).Set("why", l.why);
    lost->push_back(std::move(o));
  }
  auto gone = pyjson::NewList();
  for (const auto& g : plan.gateway) gone->push_back(Value(g));
  ObjectPtr out = pyjson::NewObject();
  out->Set("id", Field(old_ied, "id"))
      .Set("name", Field(old_ied, "name"))
      .Set("filename", Field(new_ied, "filename"))
      .Set("same_file", same_file)
      .Set("signals", Counts(old_ied, new_ied, "signals"))
      .Set("controls", Counts(old_ied, new_ied, "controls"))
      .Set("reports", Counts(old_ied, new_ied, "reports"))
      .Set("kept", plan.kept)
      .Set("lost", std::move(lost))
      .Set("gateway_gone", std::move(gone))
      .Set("applied", false);
  return out;
}

}  // namespace

std::vector<ObjectPtr> Service::AddSCL(std::string_view text, std::string_view filename,
                                       const scl::Selection& selection) {
  TrimSoon trim;
  std::vector<ObjectPtr> added = Importer().ImportNamed(text, Value(filename), selection);
  // The import ran before the lock, so a long parse does not hold up other edits. From here to
  // Commit the lock is kept, so that the names checked and the addresses given belong to the state
  // being replaced.
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  ObjectPtr draft = Draft(*s->project);
  const ListPtr existing = draft->Find("ieds")->AsList();
  std::set<std::string> names;
  for (const Value& e : *existing) {
    const Object* ied = e.GetObject();
    const Value* name = ied != nullptr ? ied->Find("name") : nullptr;
    if (name != nullptr && name->IsString()) names.insert(name->AsString());
  }
  for (const ObjectPtr& ied : added) {
    const Value* name = ied->Find("name");
    if (name != nullptr && name->IsString() && names.count(name->AsString()) > 0) {
      throw apperr::New("An IED with this name already exists; rename before importing");
    }
  }
  // With a limit of 500, 499 names and one new IED pass, while 500 and one throw. Like the name
  // clash above, this throws before Commit, so only the draft is lost.
  if (names.size() + added.size() > kIEDLimit) throw apperr::New(std::string(kTooManyIEDsMessage));
  // Validating an empty set of settings yields the defaults. They are set on the imported IEDs
  // only and replace an imported value under the same key.
  const ObjectPtr defaults = netset::ValidateIEDSettings(Object());
  for (const ObjectPtr& ied : added) {
    for (const auto& e : defaults->entries()) ied->Set(e.key, e.value);
  }
  auto list = pyjson::NewList(*existing);
  for (const ObjectPtr& ied : added) list->push_back(ied);
  // Runs over old and new IEDs together, so that new addresses can be chosen with those already in
  // use in view.
  AssignEndpoints(*list);
  // Must follow AssignEndpoints: once the committed objects are back in the list, a write to an
  // element would change the published project.
  Reshare(*list, *s->project);
  draft->Set("ieds", std::move(list));
  Commit(std::move(draft), s->notice, true, std::nullopt);
  return added;
}

// A template is turned into SCL text and takes the same path as a file, so the name clash, the
// limit and the defaults are handled in AddSCL.
std::vector<ObjectPtr> Service::AddTemplate(std::string_view name) {
  const std::string bytes = scl::MakeTemplate(name);
  scl::Selection all;
  all.all = true;
  return AddSCL(bytes, std::string(name) + ".cid", all);
}

namespace {

// The room a text needs among the SCL texts of a stored form once the IED `replaced` (none when
// empty) has given its own up: `held` counts each text that an IED kept still uses, once, as
// the stored form of the edited project will; `added` is 0 when one of those is that very text.
Service::SourceRoom RoomAmong(const Object& stored, std::string_view text,
                              std::string_view replaced) {
  // Say the stored texts are A of 10 bytes and B of 20, and the replaced IED is the only user of
  // A. A new text of 15 bytes gives held 20 and added 15; a new text equal to B gives held 20 and
  // added 0.
  Service::SourceRoom room;
  room.added = static_cast<int64_t>(text.size());
  const Value* table = stored.Find("scl_sources");
  const Object* sources = table != nullptr ? table->GetObject() : nullptr;
  // Without a table of texts nothing is held, and the new text counts in full.
  if (sources == nullptr) return room;
  std::set<std::string_view> kept;
  if (const Value* ieds = stored.Find("ieds"); !replaced.empty() && ieds && ieds->IsList()) {
    for (const Value& v : *ieds->AsList()) {
      const Object* ied = v.GetObject();
      const Value* id = ied != nullptr ? ied->Find("id") : nullptr;
      const Value* digest = ied != nullptr ? ied->Find("source_id") : nullptr;
      if (digest == nullptr || !digest->IsString()) continue;
      // An IED without a text id cannot be the replaced one, so its SCL text counts as kept.
      if (id == nullptr || !id->IsString() || id->AsString() != replaced) {
        kept.insert(digest->AsString());
      }
    }
  }
  for (const auto& e : sources->entries()) {
    const std::string* held = e.value.GetString();
    // When nothing is replaced, the kept set was never filled and must not be asked; every stored
    // text counts then.
    if (held == nullptr || (!replaced.empty() && kept.count(e.key) == 0)) continue;
    room.held += static_cast<int64_t>(held->size());
    if (held->size() == text.size() && *held == text) room.added = 0;
  }
  return room;
}

}  // namespace

Service::SourceRoom Service::RoomFor(std::string_view text) const {
  return RoomAmong(*Current()->compact, text, "");
}

// The qualified name picks the free function; without it the method would call itself.
ObjectPtr Service::FindIED(std::string_view id) const {
  return project::FindIED(*Current()->project, id);
}

// Encodes the state it is given, which callers pass before they commit. If encoding or writing
// throws, Commit is not reached and the project stays as it was. The function passed in decides
// which kind of recovery file is written.
std::string Service::Backup(const State& state,
                            std::string (*write)(const std::string&, std::string_view)) {
  return write(config_.data_dir, config_.encoder->Encode(state.compact));
}

ObjectPtr Service::Reimport(std::string_view id, std::string_view text, std::string_view filename,
                            bool apply) {
  TrimSoon trim;
  // An unknown id fails here, before the file is looked at.
  const std::string name = Text(*FindIED(id), "name");
  scl::Selection one;
  one.names.push_back(Value(name));
  std::vector<ObjectPtr> imported;
  try {
    imported = Importer().ImportNamed(text, Value(filename), one);
  } catch (...) {
    ExplainMissing(std::current_exception(), text, name);
  }
  std::lock_guard lock(mu_);
  // The project may have changed while the file was being imported, so the IED is looked up again
  // and the plan is made from the state held under the lock.
  StatePtr s = Current();
  ObjectPtr old_ied = project::FindIED(*s->project, id);
  ReimportPlan plan = project::Reimport(*s->project, id, *imported.front());
  ObjectPtr answer = ReimportAnswer(*old_ied, *imported.front(), plan);
  // Judged on the state the plan was made from, by the rule every write applies, so that the
  // dry run and the apply cannot disagree; a refused apply leaves no backup behind.
  const SourceRoom room = RoomAmong(*s->compact, text, Text(*old_ied, "id"));
  const std::string note = store::archive::WillNotFitMessage(room.held, room.added);
  answer->Set("will_not_fit", note.empty() ? Value() : Value(note));
  if (!apply) return answer;
  if (!store::archive::SourcesFit(room.held + room.added)) {
    throw apperr::New(store::archive::SourceLimitMessage(room.held + room.added));
  }
  const std::string backup = Backup(*s, &store::recovery::WriteReimportBackup);
  Commit(plan.project, s->notice, true, std::nullopt);
  // Set only once the commit has gone through, on the same answer a dry run would have returned.
  answer->Set("applied", true).Set("recovery_file", backup);
  return answer;
}

ObjectPtr Service::RemovalPreview(std::string_view id) const {
  return project::RemovalPreview(*Current()->project, id);
}

ObjectPtr Service::BulkPreview(const Value& ids) const {
  return project::BulkPreview(*Current()->project, ids);
}

ObjectPtr Service::BulkRemove(const Value& ids, const Value& fingerprint) {
  TrimSoon trim;
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  // The fingerprint is judged under the lock, against the same state that is then backed up and
  // replaced. A mismatch throws before a backup is written.
  BulkRemoval removal = project::BulkRemove(*s->project, ids, fingerprint);
  const std::string backup = Backup(*s, &store::recovery::WriteDeleteBackup);
  Commit(removal.project, s->notice, true, std::nullopt);
  // The copy keeps the recovery path out of the removal's own preview object.
  ObjectPtr answer = Shallow(*removal.preview);
  answer->Set("recovery_file", backup);
  return answer;
}

// Removes one IED by way of the bulk path, with a preview and a fingerprint it fetches itself. It
// must not hold the lock, since BulkRemove takes it. An edit that slips in between is left for the
// fingerprint check to catch. The answer is the single preview, not the bulk one, plus the
// backup's path.
ObjectPtr Service::RemoveIED(std::string_view id) {
  TrimSoon trim;
  ObjectPtr preview = RemovalPreview(id);
  auto ids = pyjson::NewList();
  ids->push_back(Value(id));
  const ObjectPtr bulk = BulkPreview(Value(ids));
  const Value* fingerprint = bulk->Find("fingerprint");
  ObjectPtr removed = BulkRemove(Value(ids), fingerprint != nullptr ? *fingerprint : Value());
  ObjectPtr answer = Shallow(*preview);
  answer->Set("recovery_file", *removed->Find("recovery_file"));
  return answer;
}

}  // namespace project::service
