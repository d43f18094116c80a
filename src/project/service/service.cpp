/*
 * Carries edits of the open project from a caller to a new published state. An editing method
 * locks mu_, copies the parts of the current state it changes and passes the copy to Commit,
 * directly or through Replace or CommitUnrecorded; reading methods load the current state without
 * the lock. Shared fields steer that path: manual_ decides whether a commit is written out,
 * replaying_ and running_ keep it out of the undo history, and seq_ numbers the persistence steps
 * so that Save can tell whether an edit came in meanwhile. The last checked diagram is remembered
 * so that a change to one node can skip a full check.
 */
#include "project/service/service.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/random.h"
#include "memtrim/memtrim.h"
#include "project/document.h"
#include "project/scenarios.h"
#include "project/service/cow.h"
#include "project/snapshot.h"
#include "project/sources.h"

namespace project::service {

namespace {

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string RandomID() {
  std::string bytes = base::RandomBytes(16);
  // The high half of the byte becomes 4, the version: 0xab turns into 0x4b, so the digit at index
  // 12 of the result is '4'.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  // The top two bits become 10, the variant: 0xff turns into 0xbf, so the digit at index 16 is 8,
  // 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (char c : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index
    // into kDigits.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace

std::unique_ptr<history::Rules> NewUndoRules();

// Fills in the optional callbacks and the importer, so that the rest of the class calls them
// without a null check. The diagram checker may stay null; Diagrams() refuses at the time of use.
std::unique_ptr<Service> Service::New(Config config) {
  if (!config.encoder || !config.open_journal || !config.start_snapshots) {
    throw std::invalid_argument("project service: encoder, journal and snapshot writer are needed");
  }
  if (!config.new_id) config.new_id = RandomID;
  if (!config.importer) config.importer = std::make_shared<scl::Importer>();
  if (!config.on_change) config.on_change = [](int64_t, const ChangeSource&) {};
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<Service>(new Service(std::move(config)));
}

Service::Service(Config config) : config_(std::move(config)) {
  session_id_ = config_.new_id();
  rules_ = NewUndoRules();
  // The history gets the rules and the clock by reference; rules_ and wall_clock_ are declared
  // before history_ in the class and are therefore destroyed after it.
  history_ = std::make_unique<history::History>(
      *rules_, config_.clock != nullptr ? *config_.clock : wall_clock_);
  // The journal has to be open before the snapshot writer starts, which works on it. If opening
  // throws, no writer has been started yet.
  journal_ = config_.open_journal(config_.data_dir, *config_.encoder);
  // Captures copies of the two callbacks instead of `this`, so a report from the writer's task
  // touches no member of the service. A null exception skips the error callback but still
  // announces the change.
  auto on_error = [cb = config_.on_snapshot_error,
                   changed = config_.on_autosave_change](std::exception_ptr e) {
    if (e && cb) cb(std::move(e));
    if (changed) changed();
  };
  snapshots_ =
      config_.start_snapshots(config_.data_dir, *config_.encoder, *journal_, std::move(on_error));
  snapshots_->SetInterval(std::chrono::seconds(1));
  // The first state is stored directly, not through Commit: it has revision 0, and nothing is
  // journalled, requested as a snapshot or announced for it.
  auto state = std::make_shared<State>();
  state->project = project::NewProject(config_.new_id());
  state->compact = project::Compact(*state->project);
  current_.store(std::move(state));
}

// An exception leaving a destructor would end the program, so a failing Close stops here.
Service::~Service() {
  try {
    Close();
  } catch (...) {
    // A failure of the last flush has already gone to on_snapshot_error.
  }
}

void Service::Close() {
  // The flag is set before the writer is closed, so the destructor does nothing after an explicit
  // Close, even one that threw.
  if (closed_.exchange(true)) return;
  snapshots_->Close();
}

ObjectPtr Service::Snapshot() const {
  // The state is loaded once, so that project, notice and revision belong together even if a
  // commit is published meanwhile.
  StatePtr s = Current();
  return project::Snapshot(*s->project, s->notice, session_id_, s->revision);
}

std::string Service::Export() const { return config_.encoder->Encode(Current()->compact); }

List Service::IEDs() const { return IEDList(*Current()->project); }

ObjectPtr Service::Gateway() const {
  const Value* v = Current()->project->Find("gateway");
  return v != nullptr && v->IsObject() ? v->AsObject() : nullptr;
}

ListPtr Service::TestPanel() const {
  // A stored list is handed out itself, not as a copy, so callers must treat it as read-only.
  const Value* v = Current()->project->Find("test_panel");
  return v != nullptr && v->IsList() ? v->AsList() : pyjson::NewList();
}

ObjectPtr Service::SNMP() const {
  const Value* v = Current()->project->Find("snmp");
  return v != nullptr && v->IsObject() ? v->AsObject() : nullptr;
}

// The steps that can refuse come before the state is published: if compacting, Prepare or the
// journal throws, the old state stays current and no undo step is recorded. With advance, revision
// 7 becomes 8; without it the project is still persisted and published, but stays at 7 and is
// neither recorded nor announced.
void Service::Commit(ObjectPtr project, Value notice, bool advance, const ChangeSource& source) {
  StatePtr old = Current();
  ObjectPtr compact = compactor_.Compact(*project);
  config_.encoder->Prepare(compact);
  // Counted in manual mode too, where nothing is written: Save compares this number to notice a
  // commit made during its flush.
  ++seq_;
  Persist(old->compact, compact);
  auto next = std::make_shared<State>();
  next->project = std::move(project);
  next->compact = std::move(compact);
  next->notice = std::move(notice);
  next->revision = advance ? old->revision + 1 : old->revision;
  const int64_t revision = next->revision;
  // Keeps the new state reachable for the history below, after `next` has been moved away.
  StatePtr published = next;
  current_.store(std::move(next));
  // The state before, its copies and what the checks built are freed once nobody reads them;
  // give that memory back when the edits pause.
  memtrim::Soon();
  if (!advance) return;
  // Undo and redo commit through here as well; recording those commits would add the undo itself
  // as a new step.
  if (!replaying_ && !running_.load()) history_->Record(*old->project, *published->project, source);
  // Called after publishing, so a callback that reads the service sees the new revision. mu_ is
  // not recursive, so an edit from the callback would lock it a second time on the same thread.
  config_.on_change(revision, source);
}

void Service::Persist(const ObjectPtr& old_form, const ObjectPtr& new_form) {
  if (manual_.load()) {
    unsaved_.store(true);
    return;
  }
  // The journal goes first: if it throws, no snapshot is requested for a state that will not be
  // published. Both carry the same sequence number.
  journal_->Append(old_form, new_form, seq_);
  snapshots_->Request(new_form, seq_);
}

void Service::Replace(std::string_view key, Value value, const ChangeSource& source) {
  StatePtr s = Current();
  // Only the top level is copied; the other sections stay shared with the old state. The commit
  // happens even when the new value equals the old one.
  ObjectPtr next = Shallow(*s->project);
  next->Set(key, std::move(value));
  Commit(std::move(next), s->notice, true, source);
}

void Service::Edit(const std::function<ObjectPtr(const State&)>& edit, const ChangeSource& source) {
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  // A null result ends the edit without a commit, so the revision and the journal stay untouched.
  // The edit runs with mu_ held and must not call another method that locks it.
  ObjectPtr next = edit(*s);
  if (next) Commit(std::move(next), s->notice, true, source);
}

void Service::SaveGateway(ObjectPtr gateway) {
  std::lock_guard lock(mu_);
  // A missing gateway is stored as an explicit null under its key; the key is not removed.
  Value v = gateway ? Value(std::move(gateway)) : Value(nullptr);
  Replace("gateway", std::move(v), Value("gateway"));
}

void Service::SaveTestPanel(ListPtr panel) {
  std::lock_guard lock(mu_);
  Replace("test_panel", panel ? std::move(panel) : pyjson::NewList(), std::nullopt);
}

void Service::SaveSNMP(ObjectPtr snmp) {
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  ObjectPtr next = Shallow(*s->project);
  next->Set("snmp", snmp ? Value(std::move(snmp)) : Value(nullptr));
  // Commits directly because Replace would advance the revision and record an undo step.
  Commit(std::move(next), s->notice, false, std::nullopt);
}

void Service::AssignIP(std::string_view ied_id, std::string_view address) {
  try {
    // The lock lives inside the try block, so mu_ is already released when the error callback
    // runs.
    std::lock_guard lock(mu_);
    AssignIPLocked(ied_id, address);
  } catch (...) {
    if (config_.on_snapshot_error) config_.on_snapshot_error(std::current_exception());
  }
}

// Changes the first IED with that id. An unknown id, or an address the IED already has, returns
// without a commit, so repeated assignments add nothing to the journal.
void Service::AssignIPLocked(std::string_view ied_id, std::string_view address) {
  StatePtr s = Current();
  const Value* ieds = s->project->Find("ieds");
  if (ieds == nullptr || !ieds->IsList()) return;
  const List& list = *ieds->GetList();
  for (size_t i = 0; i < list.size(); ++i) {
    const Object* ied = list[i].GetObject();
    if (ied == nullptr) continue;
    const Value* id = ied->Find("id");
    if (id == nullptr || !id->IsString() || id->AsString() != ied_id) continue;
    const Value* ip = ied->Find("ip");
    if (ip != nullptr && ip->IsString() && ip->AsString() == address) return;
    // Published states must not change, so the path down to the IED is copied: the list, that one
    // IED and the project's top level. With three IEDs and a match at index 1, entries 0 and 2
    // stay shared with the old list.
    auto copy = pyjson::NewList(list);
    ObjectPtr changed = Shallow(*ied);
    changed->Set("ip", Value(address));
    (*copy)[i] = std::move(changed);
    ObjectPtr next = Shallow(*s->project);
    next->Set("ieds", std::move(copy));
    Commit(std::move(next), s->notice, false, std::nullopt);
    return;
  }
}

void Service::Save() {
  // The bytes are dropped, but a project the encoder refuses throws here, with the encoder's own
  // error and before a snapshot is requested.
  config_.encoder->Encode(Current()->compact);
  uint64_t requested = 0;
  {
    std::lock_guard lock(mu_);
    requested = ++seq_;
    snapshots_->Request(Current()->compact, requested);
  }
  try {
    // Runs without mu_, so edits can go on while the file is written.
    snapshots_->Flush();
  } catch (const std::exception& e) {
    throw SaveFailed(e);
  }
  std::lock_guard lock(mu_);
  // If the request was number 12 and an edit during the flush moved seq_ to 13, that edit is not
  // in the written file, so the unsaved mark must stay.
  if (seq_ == requested) unsaved_.store(false);
}

void Service::SetAutoSave(bool on) {
  std::lock_guard lock(mu_);
  // Manual edits left no journal entries, so they are written before the mode changes. Unlike
  // Save, this holds mu_ through the flush, so no commit can slip in between. If the flush throws,
  // manual mode and the unsaved mark both remain.
  if (on && unsaved_.load()) {
    ++seq_;
    snapshots_->Request(Current()->compact, seq_);
    snapshots_->Flush();
    unsaved_.store(false);
  }
  manual_.store(!on);
}

namespace {

// What went wrong in a write, for the user: the system's words for an OS error.
std::string WriteFailure(const std::exception& error) {
  std::string detail;
  if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    detail = sys->code().message();
  } else {
    detail = error.what();
  }
  // The callers put the text inside brackets in a sentence, so one closing full stop is cut:
  // "Access is denied." becomes "Access is denied".
  if (!detail.empty() && detail.back() == '.') detail.pop_back();
  return detail;
}

}  // namespace

bool Service::Unsaved() const { return unsaved_.load() || snapshots_->LastError() != nullptr; }

std::optional<std::string> Service::AutosaveError() const {
  std::exception_ptr error = snapshots_->LastError();
  if (!error) return std::nullopt;
  std::string detail = "unknown error";
  // The content of an exception_ptr can only be read by throwing it again. Something not derived
  // from std::exception keeps the text "unknown error".
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    detail = WriteFailure(e);
  } catch (...) {
  }
  return "Trevalinor could not write the project file (" + detail +
         "). Check that the data folder is not read-only or full; autosave tries again in a "
         "few seconds.";
}

apperr::Error Service::SaveFailed(const std::exception& error) {
  return apperr::RuntimeError("Trevalinor could not write the project file (" +
                              WriteFailure(error) +
                              "). Check that the data folder is not read-only or full and that "
                              "no other program has the project file open, then press Save "
                              "again.");
}

}  // namespace project::service

namespace project::service {

namespace {

// The object nodes of the project's diagram, in order.
List DiagramNodes(const Object& project) {
  // A missing or wrongly typed diagram or node list gives an empty result, and entries that are
  // not objects are left out, so callers may use GetObject() on the results without a null check.
  List out;
  const Value* diagram = project.Find("diagram");
  const Object* d = diagram != nullptr ? diagram->GetObject() : nullptr;
  const Value* nodes = d != nullptr ? d->Find("nodes") : nullptr;
  if (nodes == nullptr || !nodes->IsList()) return out;
  for (const Value& n : *nodes->GetList()) {
    if (n.IsObject()) out.push_back(n);
  }
  return out;
}

// The diagram with the data merged into every node of that id, for a full check: exactly the
// keys `nodes` and `edges`.
ObjectPtr NodeDataInput(const Object& project, std::string_view id, const Object& data) {
  auto nodes = pyjson::NewList();
  for (const Value& n : DiagramNodes(project)) {
    const Value* nid = n.GetObject()->Find("id");
    if (nid == nullptr || !nid->IsString() || nid->AsString() != id) {
      nodes->push_back(n);
      continue;
    }
    ObjectPtr node = Shallow(*n.GetObject());
    const Value* old = node->Find("data");
    ObjectPtr merged =
        old != nullptr && old->IsObject() ? Shallow(*old->GetObject()) : pyjson::NewObject();
    // The merge is one level deep: old data {"a": 1, "b": 2} with {"b": 3} gives {"a": 1, "b": 3},
    // and a nested object is replaced as a whole.
    for (const auto& e : data.entries()) merged->Set(e.key, e.value);
    node->Set("data", std::move(merged));
    nodes->push_back(std::move(node));
  }
  ObjectPtr input = pyjson::NewObject();
  input->Set("nodes", std::move(nodes));
  const Value* diagram = project.Find("diagram");
  const Value* edges =
      diagram != nullptr && diagram->IsObject() ? diagram->GetObject()->Find("edges") : nullptr;
  // Missing edges are passed on as null, which leaves the verdict to the diagram checker.
  input->Set("edges", edges != nullptr ? *edges : Value(nullptr));
  return input;
}

// The object list of the project's IEDs, shared when the project's own list holds only objects.
ListPtr IEDsOf(const Object& project) { return pyjson::NewList(IEDList(project)); }

// The project's `ieds` list object, or null when there is none.
ListPtr IEDsListObject(const Object& project) {
  const Value* v = project.Find("ieds");
  return v != nullptr && v->IsList() ? v->AsList() : nullptr;
}

// Whether two `ieds` lists are the same object; two empty (or missing) lists count as one.
bool SameList(const ListPtr& a, const ListPtr& b) {
  // Compares identity, not content. Published lists never change, so the same object means the
  // same IEDs; an equal copy counts as different, which only costs a wider check.
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na == 0 && nb == 0) return true;
  return a == b;
}

}  // namespace

DiagramChecker& Service::Diagrams() {
  if (!config_.diagrams) throw std::logic_error("project service: no diagram checker");
  return *config_.diagrams;
}

// Remembers a checked diagram with the IED list it was checked against. Call it after Commit has
// succeeded, so that a refused commit leaves the previous pair in place.
void Service::Validated(const Object& project, ObjectPtr diagram) {
  validated_ = std::move(diagram);
  validated_ieds_ = IEDsListObject(project);
}

Value Service::Update(const std::function<Value(Object& draft)>& edit) {
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  ObjectPtr next = Draft(*s->project);
  // Taken before the edit runs, to tell afterwards whether the draft still holds the list that
  // Draft made. A list put in its place by the edit is not passed to Reshare.
  const ListPtr drafted = next->Find("ieds")->AsList();
  Value result = edit(*next);
  if (const Value* now = next->Find("ieds"); now != nullptr && now->AsList() == drafted) {
    Reshare(*drafted, *s->project);
  }
  Commit(std::move(next), s->notice, true, std::nullopt);
  return result;
}

void Service::Diagram(const Value& diagram, std::optional<int64_t> expected,
                      const ChangeSource& source) {
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  // A caller that expects revision 4 while the state is at 5 is refused before the diagram is
  // checked; without an expected revision the check is skipped. Quiet commits keep the revision
  // and so cause no conflict.
  if (expected && *expected != s->revision) {
    throw apperr::Coded("conflict",
                        "Another tab changed this project. This tab must synchronize before "
                        "saving.");
  }
  ObjectPtr checked = Diagrams().Validate(diagram, index_.For(IEDsOf(*s->project)));
  ObjectPtr next = Shallow(*s->project);
  next->Set("diagram", checked);
  Commit(next, s->notice, true, source);
  Validated(*next, std::move(checked));
}

ObjectPtr Service::FindNode(std::string_view id) const {
  for (const Value& n : DiagramNodes(*Current()->project)) {
    const Value* nid = n.GetObject()->Find("id");
    if (nid != nullptr && nid->IsString() && nid->AsString() == id) return n.AsObject();
  }
  throw apperr::Coded("not_found", "Unknown equipment");
}

void Service::NodeData(std::string_view id, const Object& data) {
  std::lock_guard lock(mu_);
  // The node itself is not used; the call throws "not_found" for an unknown id before any checking
  // starts.
  FindNode(id);
  StatePtr s = Current();
  Lookup lookup = index_.For(IEDsOf(*s->project));
  const Value* current = s->project->Find("diagram");
  ObjectPtr checked;
  // The one-node check builds on an earlier result, so it is taken only if the current diagram is
  // the very object that was checked last. Otherwise the whole diagram is validated with the data
  // merged in.
  if (validated_ && current != nullptr && current->IsObject() &&
      current->AsObject() == validated_) {
    // A replaced IED list turns this false. AssignIP, for example, installs a new list, so the
    // next call here cross-checks every node again.
    const bool same = SameList(IEDsListObject(*s->project), validated_ieds_);
    checked = Diagrams().NodeData(validated_, id, data, lookup, same);
  } else {
    checked = Diagrams().Validate(Value(NodeDataInput(*s->project, id, data)), lookup);
  }
  ObjectPtr next = Shallow(*s->project);
  next->Set("diagram", checked);
  Commit(next, s->notice, false, std::nullopt);
  Validated(*next, std::move(checked));
}

// Rebuilds the list without the entry for this pair and appends the new one: setting A/x in [A/x,
// B/y] gives [B/y, A/x]. Malformed entries are carried over, and the whole list then goes through
// ValidateSources.
void Service::Source(std::string_view ied_id, std::string_view ref, ObjectPtr spec) {
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  auto list = pyjson::NewList();
  if (const Value* v = s->project->Find("sources"); v != nullptr && v->IsList()) {
    for (const Value& e : *v->GetList()) {
      const Object* o = e.GetObject();
      if (o != nullptr) {
        const Value* i = o->Find("ied_id");
        const Value* r = o->Find("ref");
        if (i != nullptr && i->IsString() && i->AsString() == ied_id && r != nullptr &&
            r->IsString() && r->AsString() == ref) {
          continue;
        }
      }
      list->push_back(e);
    }
  }
  ObjectPtr entry = pyjson::NewObject();
  entry->Set("ied_id", Value(ied_id))
      .Set("ref", Value(ref))
      .Set("spec", spec ? Value(std::move(spec)) : Value(nullptr));
  list->push_back(std::move(entry));
  ListPtr checked = ValidateSources(Value(list), IEDList(*s->project));
  Replace("sources", std::move(checked), std::nullopt);
}

void Service::Scenarios(const Value& scenarios) {
  std::lock_guard lock(mu_);
  // Checked with mu_ held, so the IEDs used for the check are those of the state that the commit
  // replaces.
  ListPtr checked = ValidateScenarios(scenarios, IEDList(*Current()->project));
  Replace("scenarios", std::move(checked), std::nullopt);
}

}  // namespace project::service

namespace project::service {

// Needs mu_ held. The commit still advances the revision and is announced; only the undo step is
// left out. The flag is reset on failure too, or later edits would no longer be recorded.
void Service::CommitUnrecorded(ObjectPtr project, Value notice) {
  replaying_ = true;
  try {
    Commit(std::move(project), std::move(notice), true, std::nullopt);
  } catch (...) {
    replaying_ = false;
    throw;
  }
  replaying_ = false;
}

void Service::StepHistory(bool undo) {
  if (running_.load()) {
    throw apperr::New(
        "Stop the IEDs first. Undo and Redo work on changes made while they are stopped.");
  }
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  std::optional<history::Plan> plan = history_->Next(undo, *s->project);
  if (!plan) throw apperr::New(undo ? "There is nothing to undo." : "There is nothing to redo.");
  ObjectPtr next = Shallow(*s->project);
  for (size_t i = 0; i < plan->keys.size(); ++i) {
    // A plan entry without a value stands for a key that has to be absent, which differs from a
    // key holding null.
    if (plan->values[i]) {
      next->Set(plan->keys[i], *plan->values[i]);
    } else {
      next->Delete(plan->keys[i]);
    }
  }
  CommitUnrecorded(std::move(next), s->notice);
  // The history moves only after the commit has succeeded, so a refused undo can be tried again.
  history_->Done(undo);
}

void Service::Undo() { StepHistory(true); }
void Service::Redo() { StepHistory(false); }

namespace {

// The label of a list from the keys of its newest step.
std::string StepLabel(const std::vector<std::string>& keys) {
  // The order of the table decides, not the order of the keys: a step that changed "diagram" and
  // "ieds" is labelled "IED change". Keys outside the table give the general label.
  if (keys.empty()) return "";
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"ieds", "IED change"},           {"diagram", "diagram change"},
      {"gateway", "gateway change"},    {"test_panel", "Test page change"},
      {"sources", "test value change"}, {"scenarios", "sequence change"},
      {"snmp", "SNMP change"},          {"name", "project name change"}};
  for (const auto& [key, label] : kLabels) {
    for (const auto& k : keys) {
      if (k == key) return std::string(label);
    }
  }
  return "project change";
}

}  // namespace

ObjectPtr Service::HistoryStatus() {
  std::lock_guard lock(mu_);
  StatePtr s = Current();
  const bool can_undo = history_->Next(true, *s->project).has_value();
  const bool can_redo = history_->Next(false, *s->project).has_value();
  const bool running = running_.load();
  ObjectPtr out = pyjson::NewObject();
  // A running simulation turns both flags off, while the labels still name the waiting steps.
  out->Set("can_undo", can_undo && !running)
      .Set("can_redo", can_redo && !running)
      .Set("undo", StepLabel(history_->Keys(true)))
      .Set("redo", StepLabel(history_->Keys(false)))
      .Set("running", running)
      .Set("limit", static_cast<int64_t>(history::History::kLimit));
  return out;
}

void Service::NewProject(std::string_view name) {
  if (running_.load()) {
    throw apperr::New("Stop the IEDs before you start a new project or close this one.");
  }
  std::lock_guard lock(mu_);
  ObjectPtr next = project::NewProject(config_.new_id());
  if (!name.empty()) next->Set("name", Value(name));
  if (const Value* network = Current()->project->Find("network")) next->Set("network", *network);
  // The null notice drops the migration notice of the project before.
  CommitUnrecorded(std::move(next), Value());
  // Cleared only once the new project is in place; if the commit throws, the old project keeps its
  // undo steps.
  history_->Clear();
}

size_t Service::UndoDepth() {
  std::lock_guard lock(mu_);
  return history_->Size(true);
}

}  // namespace project::service
