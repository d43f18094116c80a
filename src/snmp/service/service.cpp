/*
 * Runs a project's SNMP devices in a separate worker process and keeps the stored SNMP section,
 * the engine and the status in step. Requests go through call(), which starts the worker when none
 * is alive, and the worker's events come back through OnEvent into the logs and the run state.
 * Edits are made under edits_: the section is read, changed and saved as a new object, after which
 * running devices are started again or sent the new value. The run state sits behind mu_, which is
 * let go before the engine or a listener is called. Where locks nest, starts_ comes before edits_
 * and lifecycle_, and mu_ comes last.
 */
#include "snmp/service/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "apperr/error.h"
#include "memtrim/memtrim.h"
#include "snmp/proto/errors.h"
#include "snmp/proto/text.h"
#include "snmp/proto/value_text.h"
#include "snmp/service/detail.h"
#include "tools/pytext/pytext.h"

namespace snmp::service {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::NewObject;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// Appended directly to a device's name, hence the leading space. GetStatus shows the result as a
// row's error, and prepare() throws it when such a device is started.
const char* kNoAddress =
    " has no address on the network yet. Type one in its Settings tab, or open "
    "Settings \u203a Network and put the devices on the network again: Trevalinor finds a free "
    "address for each.";

using detail::ListOf;
using detail::Or;
using detail::Text;

}  // namespace

std::string Service::Owner(const std::string& name) { return "SNMP \u00b7 " + name; }

// Builds the status as a tree of objects with one entry per device. A reader without system
// information gets an empty list rather than a null, so "system" holds a list in either case.
ObjectPtr Status::ToObject() const {
  auto o = NewObject();
  o->Set("role", role).Set("engine", engine).Set("message", message);
  auto list = pyjson::NewList();
  for (const DeviceStatus& d : devices) {
    auto e = NewObject();
    e->Set("id", d.id)
        .Set("name", d.name)
        .Set("profile", d.profile)
        .Set("kind", d.kind)
        .Set("address", d.address)
        .Set("network", d.network)
        .Set("on_network", d.on_network)
        .Set("local", d.local)
        .Set("state", d.state)
        .Set("error", d.error)
        .Set("points", d.points);
    list->push_back(e);
  }
  o->Set("devices", list).Set("running", running);
  auto r = NewObject();
  r->Set("state", reader.state)
      .Set("message", reader.message)
      .Set("target", reader.target)
      .Set("system", reader.system ? reader.system : pyjson::NewList())
      .Set("engine_id", reader.engine_id)
      .Set("walk_count", reader.walk_count)
      .Set("values", reader.values)
      .Set("polled", reader.polled)
      .Set("every_ms", reader.every_ms)
      .Set("problem", reader.problem);
  o->Set("reader", r);
  auto t = NewObject();
  t->Set("listening", traps.listening).Set("address", traps.address).Set("message", traps.message);
  o->Set("traps", t).Set("requests_last", requests_last).Set("traps_last", traps_last);
  return o;
}

// Counts a start in progress. The worker may already be up while devices_ is still empty, and
// without the count a releaseIfIdle() on another thread would take it for idle and close it in the
// middle of the start.
Service::Busy::Busy(Service& s) : s_(s) {
  std::lock_guard lock(s_.mu_);
  ++s_.busy_;
}

Service::Busy::~Busy() {
  std::lock_guard lock(s_.mu_);
  --s_.busy_;
}

Service::Service(std::shared_ptr<Projects> projects, std::string executable,
                 const std::string& data_dir, tools::worker::Spawner spawner, Logf logf)
    : MIBs((std::filesystem::path(data_dir) / "snmp" / "mibs").string(), logf),
      projects_(std::move(projects)),
      executable_(std::move(executable)),
      spawn_(spawner ? std::move(spawner) : tools::worker::Spawner(tools::worker::Spawn)),
      logf_(std::move(logf)) {
  // Both logs report their additions through changed(). A trap is announced on the status topic as
  // well, since the status carries the trap log's sequence number.
  Requests.Watch([this] { changed("snmp.requests"); });
  Traps.Watch([this] {
    changed("snmp.traps");
    changed("snmp.status");
  });
}

Service::~Service() { Close(); }

void Service::OnChange(Listener listener) {
  std::lock_guard lock(notify_mu_);
  notify_.push_back(std::move(listener));
}

// Copies the listeners under the lock and calls them without it, so a listener may register
// another or ask for the status. Callers must not hold mu_ here: a listener that calls GetStatus()
// would wait for it forever.
void Service::changed(const std::string& topic) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(notify_mu_);
    listeners = notify_;
  }
  for (const auto& l : listeners) l(topic);
}

std::string Service::secretsRedacted(std::string line) {
  // Passwords and communities of the section never reach the application log, whoever wrote
  // the line (the worker's standard error included).
  std::vector<std::string> secrets;
  try {
    service::Config c = Config();
    auto user = [&](const model::User& u) {
      secrets.push_back(u.auth_password);
      secrets.push_back(u.priv_password);
    };
    for (const auto& d : c.devices) {
      secrets.push_back(d.read_community);
      secrets.push_back(d.write_community);
      for (const auto& u : d.users) user(u);
      for (const auto& t : d.traps) secrets.push_back(t.community);
    }
    secrets.push_back(c.reader.target.community);
    user(c.reader.target.user);
    for (const auto& u : c.reader.trap_users) user(u);
  } catch (const std::exception&) {
  }
  // Longest first, because one secret may contain another. With "lab" and "lab-write", replacing
  // "lab" first would turn "lab-write" into "***-write" and leave its tail in the log.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) {
    // An empty string is found at every position, so the loop below would insert stars without
    // end.
    if (s.empty()) continue;
    // The search goes on behind the three stars just written. Starting again at the same place
    // would loop forever on a secret that is itself made of stars.
    for (size_t at = line.find(s); at != std::string::npos; at = line.find(s, at + 3)) {
      line.replace(at, s.size(), "***");
    }
  }
  return line;
}

void Service::log(const std::string& line) {
  if (logf_) logf_(secretsRedacted(line));
}

// Reads the whole section, points included. A section that reads without trouble is remembered in
// known_good_ as a weak reference, and the in-place edits work on that very object only.
Loaded Service::read() {
  ObjectPtr section = projects_->SNMP();
  Loaded l = LoadSection(section);
  // A whole reading of a large section builds several times its size on the way; give that
  // back once the work pauses.
  memtrim::Soon();
  if (!l.unreadable) {
    std::lock_guard lock(mu_);
    known_good_ = std::move(section);
  }
  return l;
}

// For callers that only look at the settings: the note that a section was unreadable is dropped
// here. An edit has to use read() and save(), which keep it.
service::Config Service::Config() { return read().config; }

// Writes a configuration got from read(), with edits_ held by the caller. Saving after a failed
// reading is refused, as it would replace the stored section with whatever stood in for it. The
// section just built counts as known good at once, so the next edit can be made in place.
void Service::save(const Loaded& loaded) {
  if (loaded.unreadable) {
    throw apperr::ValueError(fmt::format(
        "The SNMP settings of this project could not be read ({}), so nothing was saved",
        *loaded.unreadable));
  }
  pyjson::ObjectPtr section = loaded.config.Section();
  projects_->SaveSNMP(section);
  std::lock_guard lock(mu_);
  known_good_ = std::move(section);
}

// The change returns false when there is nothing to alter, and then nothing is written. Starting
// devices whose project already has the flag set therefore leaves the section object, and the
// reading cached for it, in place.
void Service::saveQuietly(const std::function<bool(service::Config&)>& change) {
  try {
    std::lock_guard edit(edits_);
    Loaded l = read();
    if (change(l.config)) save(l);
  } catch (const std::exception&) {
    // The automatic-start flag follows the run state; a failed save of it is not the user's.
  }
}

bool Service::hasCapability(const ObjectPtr& reply, const std::string& name) {
  const Value* caps = reply ? reply->Find("capabilities") : nullptr;
  if (!caps || !caps->IsList()) return false;
  for (const Value& c : *caps->AsList()) {
    if (const std::string* s = c.GetString(); s && *s == name) return true;
  }
  return false;
}

// Returns the live worker or starts one. lifecycle_ is held for the whole start, so requests
// arriving together wait for one worker instead of spawning several, while mu_ is taken only at
// the ends so that the status stays readable meanwhile.
std::shared_ptr<tools::worker::Process> Service::worker() {
  std::lock_guard life(lifecycle_);
  std::shared_ptr<tools::worker::Process> dead;
  {
    std::lock_guard lock(mu_);
    if (process_ && process_->Alive()) return process_;
    dead = std::move(dead_);
    dead_ = nullptr;
  }
  // A worker that failed was set aside in dead_ by workerFailed() and is closed here, before its
  // successor is spawned.
  if (dead) dead->Close();
  // Checked with lifecycle_ held. Close() sets closing_ before it takes lifecycle_, so either this
  // check sees the flag, or Close() waits until the new worker is in process_ and then closes it.
  if (closing()) throw apperr::RuntimeError("The SNMP engine is shutting down");
  std::shared_ptr<tools::worker::Process> p;
  try {
    p = spawn_(executable_, [this](const ObjectPtr& e) { OnEvent(e); });
  } catch (const std::exception&) {
    p = nullptr;
  }
  // A spawner that throws and one that returns null end in the same message.
  if (!p) throw apperr::RuntimeError("The SNMP engine (tavrin_snmp) is missing");
  ObjectPtr reply;
  try {
    Value v = p->Request("hello", kHelloWait, nullptr);
    reply = v.IsObject() ? v.AsObject() : NewObject();
  } catch (const std::exception& e) {
    p->Close();
    throw apperr::RuntimeError(fmt::format("The SNMP engine did not start: {}", e.what()));
  }
  // An engine that answers but lacks the capability is closed before it reaches process_, so no
  // other request can be sent to it.
  if (!hasCapability(reply, "snmp_v1")) {
    p->Close();
    throw apperr::RuntimeError("The SNMP engine is outdated.");
  }
  std::lock_guard lock(mu_);
  // The worker becomes visible to others only after its greeting succeeded. Clearing failure_
  // turns the engine's state in GetStatus() from "failed" to "running".
  process_ = p;
  failure_.clear();
  return p;
}

// Sends one request and waits for the answer, starting the worker if need be. args may be null for
// a request without fields. An answer that is no object becomes an empty one, so callers can look
// up fields without a null check. It must not be called with mu_ held, since worker() takes that
// lock.
ObjectPtr Service::call(const std::string& op, const ObjectPtr& args,
                        tools::worker::Duration timeout) {
  std::shared_ptr<tools::worker::Process> p = worker();
  Value v = p->Request(op, timeout, args.get());
  return v.IsObject() ? v.AsObject() : NewObject();
}

// Closes the worker when nothing needs it: no device has a state, the reader is disconnected, no
// traps are listened for and no start is in progress. lifecycle_ stays held until the process is
// closed, so a request arriving now waits and then gets a fresh worker.
void Service::releaseIfIdle() {
  std::shared_ptr<tools::worker::Process> p;
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(mu_);
    if (devices_.empty() && reader_.state == "disconnected" && !listening_ && busy_ == 0) {
      p = std::move(process_);
      process_ = nullptr;
    }
  }
  if (p) p->Close();
}

// Ends the worker and the background tasks. A second call, such as the destructor's after an
// explicit one, finds an empty task list and null process pointers and has nothing to do.
void Service::Close() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    closing_ = true;
    // The tasks are moved out so that they can be joined without tasks_mu_. A task that is
    // starting a worker asks closing(), which takes this lock, and joining it with the lock held
    // would never end.
    tasks.swap(tasks_);
  }
  auto close_worker = [this] {
    std::shared_ptr<tools::worker::Process> p, dead;
    std::lock_guard life(lifecycle_);
    {
      std::lock_guard lock(mu_);
      p = std::move(process_);
      process_ = nullptr;
      dead = std::move(dead_);
      dead_ = nullptr;
    }
    if (p) p->Close();
    if (dead) dead->Close();
  };
  // The worker goes first: a walk may wait half an hour for its answer, and closing the worker
  // fails that wait at once. No task starts a new worker once closing has begun.
  close_worker();
  tasks.clear();  // joins
  close_worker();
}

bool Service::closing() {
  std::lock_guard lock(tasks_mu_);
  return closing_;
}

// Runs a task on its own thread, or drops it once closing has begun. The task must catch its own
// exceptions, because one that leaves a std::jthread's function ends the program.
void Service::runTask(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  if (closing_) return;
  // Finished tasks are joined as new ones come, so the list stays short.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  // The flag is shared by the list entry and the thread. An entry is removed only after its flag
  // is set, so the join in its destructor waits for a thread that has nothing left to do but
  // return, not for a running task.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([task = std::move(task), done] {
                      task();
                      done->store(true);
                    })});
}

// Gives the configuration without its points, together with each device's point count, and reads
// the section only when the project holds another one than last time. The section object is the
// key, compared by pointer: edits save a new object, so a changed section misses the cache.
// section_out receives the object that the returned reading belongs to.
std::shared_ptr<const Service::Shared> Service::sharedConfig(ObjectPtr* section_out) {
  ObjectPtr section = projects_->SNMP();
  if (section_out) *section_out = section;
  auto kept = [&]() -> std::shared_ptr<const Shared> {
    std::lock_guard lock(mu_);
    // The test for a null section matters: an expired weak reference also locks to null, and the
    // two would otherwise match.
    if (section && section == shared_section_.lock()) return shared_config_;
    return nullptr;
  };
  if (auto shared = kept()) return shared;
  // A whole reading builds several times the section: one runs at a time, and a request that
  // came while the same section was being read takes that reading's record when it is done, so
  // that requests arriving together read it once.
  std::lock_guard loading(shared_load_);
  if (auto shared = kept()) return shared;
  Loaded l = LoadSection(section);
  memtrim::Soon();
  auto shared = std::make_shared<Shared>();
  shared->config = std::move(l.config);
  for (model::Device& d : shared->config.devices) {
    shared->point_counts.push_back(d.points.size());
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // The counts taken just before are in the order of the devices, and GetStatus() reads both by
    // the same index.
    std::vector<model::Point>().swap(d.points);
  }
  // Only a good reading is cached. An unreadable section is read again on the next call.
  if (section && !l.unreadable) {
    std::lock_guard lock(mu_);
    known_good_ = section;
    shared_section_ = section;
    shared_config_ = shared;
  }
  return shared;
}

Status Service::GetStatus() {
  // The status is read on every push of the status topic: a section read once stands for
  // every later status until the project holds another.
  const std::shared_ptr<const Shared> shared = sharedConfig();
  const service::Config& c = shared->config;
  // Asked before mu_ is taken: onLab() locks mu_ itself and runs a function supplied from outside.
  const bool lab = onLab();
  Status s;
  s.role = c.role;
  std::lock_guard lock(mu_);
  s.requests_last = Requests.Sequence();
  s.traps_last = Traps.Sequence();
  s.engine = process_ ? "running" : "off";
  // A recorded failure outranks the process state. It stays until a worker starts successfully.
  if (!failure_.empty()) {
    s.engine = "failed";
    s.message = failure_;
  }
  for (size_t i = 0; i < c.devices.size(); ++i) {
    const model::Device& d = c.devices[i];
    DeviceStatus row;
    row.id = d.id;
    row.name = d.name;
    row.profile = d.profile;
    row.kind = profiles::Label(d.profile);
    row.address = answersAt(lab, d);
    row.network = lab && !d.lab_ip.empty();
    row.on_network = lab;
    row.local = fmt::format("{}:{}", d.ip, d.port);
    // A device without an entry in devices_ is stopped. The missing address is reported for such a
    // device only; one with an entry shows the error of its last start or of the engine's failure.
    auto it = devices_.find(d.id);
    row.state = it == devices_.end() ? "stopped" : it->second.state;
    if (it != devices_.end()) {
      row.error = it->second.error;
    } else if (lab && d.lab_ip.empty()) {
      row.error = d.name + kNoAddress;
    }
    row.points = static_cast<int64_t>(shared->point_counts[i]);
    if (row.state == "running") ++s.running;
    s.devices.push_back(std::move(row));
  }
  s.reader.state = reader_.state;
  s.reader.message = reader_.message;
  s.reader.target = Describe(reader_.target);
  s.reader.system = reader_.system ? reader_.system : pyjson::NewList();
  s.reader.engine_id = reader_.engine_id;
  s.reader.walk_count = reader_.walk_count;
  s.reader.values = static_cast<int64_t>(reader_.order.size());
  s.reader.polled = static_cast<int64_t>(reader_.polled.size());
  s.reader.every_ms = c.reader.every_ms;
  s.reader.problem = reader_.problem;
  s.traps.listening = listening_;
  s.traps.address = fmt::format("{}:{}", c.reader.trap_ip, c.reader.trap_port);
  s.traps.message = trap_text_;
  return s;
}

// ---- devices ----

std::string Service::answersAt(bool lab, const model::Device& d) {
  // A device on the lab network that has no lab address yet is shown with its own address. The
  // port is the same in both cases.
  return fmt::format("{}:{}", lab && !d.lab_ip.empty() ? d.lab_ip : d.ip, d.port);
}

// Gives the device as the engine is to run it. Off the lab network that is the stored device
// unchanged. On it, the stored ip moves to local_ip and lab_ip takes its place as the address to
// bind. The caller must call clearStarting() afterwards, whether the start worked or threw.
model::Device Service::prepare(const model::Device& device, bool lab) {
  if (!lab) return device;
  if (device.lab_ip.empty()) throw apperr::ValueError(device.name + kNoAddress);
  model::Device d = device;
  d.local_ip = device.ip;
  d.ip = device.lab_ip;
  // Marked before the address is put on the card, so that CardAddresses() already names it while
  // the device has no running state.
  markStarting(d.id, d.ip);
  try {
    // The application's own errors pass through as they are; others are turned into a ValueError
    // with the same text.
    ensureOnCard(d);
  } catch (const apperr::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  return d;
}

namespace {

ObjectPtr DeviceArgs(const model::Device& d) {
  auto args = NewObject();
  args->Set("device", ToPy(model::ToJson(d)));
  return args;
}

}  // namespace

// Engine messages can be long, and the status repeats a device's error each time it is read, so
// the text is cut to kMaxDeviceError.
Service::DeviceState Service::Failed(std::string error) {
  return {"failed", mib::Shortened(std::move(error), kMaxDeviceError)};
}

// Starts the given devices with one request if they fit a frame, else one by one, and returns a
// state by device id. A device the engine's answer leaves out gets no entry, and the status then
// shows it as stopped.
std::map<std::string, Service::DeviceState> Service::startAll(
    const std::vector<model::Device>& devices) {
  auto list = pyjson::NewList();
  // Each device's request as the frame carries it, with room for the request's own fields.
  std::vector<size_t> sizes;
  size_t bytes = 0;
  for (const auto& d : devices) {
    list->push_back(DeviceToPy(d));
    sizes.push_back(StartRequestBytes(list->back()));
    // One byte more per device for the comma between list items. Devices of 100, 200 and 300 bytes
    // count as 101 + 201 + 301 = 603, and that sum is compared with the frame limit.
    bytes += sizes.back() + 1;
  }
  std::map<std::string, DeviceState> out;
  auto record = [&](const std::string& id, const Object& started) {
    const bool ok = pyjson::Truthy(Or(started, "ok"));
    out[id] = ok ? DeviceState{"running", ""} : Failed(Text(started, "error"));
  };
  if (bytes <= tools::worker::kMaxFrame) {
    auto args = NewObject();
    args->Set("devices", list);
    ObjectPtr reply = call("agents_start", args, kAgentsWait);
    for (const Value& v : *ListOf(*reply, "started")) {
      if (const Object* o = v.GetObject()) record(Text(*o, "id"), *o);
    }
    return out;
  }
  // Too large for one frame: the same outcome, one device at a time. A device that does not
  // fit a frame on its own fails alone, the others start.
  call("agents_stop", nullptr, kAgentsWait);
  // The agents of an earlier start were stopped just above, so the set built up here holds this
  // list's devices and no leftovers.
  for (size_t i = 0; i < devices.size(); ++i) {
    if (sizes[i] > MaxStartRequestBytes()) {
      try {
        // Called for its exception, whose text becomes the device's error. The device is then
        // skipped, since a request of that size could not be sent.
        CheckFits(devices[i]);
      } catch (const CheckError& e) {
        out[devices[i].id] = Failed(e.what());
      }
      continue;
    }
    auto args = NewObject();
    args->Set("device", list->at(i));
    ObjectPtr reply = call("agent_start", args, kAgentsWait);
    ListPtr started = ListOf(*reply, "started");
    if (!started->empty() && started->at(0).IsObject()) {
      record(devices[i].id, *started->at(0).AsObject());
    }
  }
  return out;
}

// One start at a time, shared with StartDevice(): both fill starting_ and clear it as a whole, so
// overlapping starts would wipe each other's addresses.
Status Service::Start() {
  std::lock_guard serial(starts_);
  return start();
}

// Starts every stored device, with starts_ held by the caller. A device that fails its check or
// has no address is recorded as failed while the others go on; a failure of the engine request
// itself ends the whole start and leaves devices_ as it was. The configuration is read after the
// wait for starts_, so a start that had to queue uses the latest settings.
Status Service::start() {
  Busy busy(*this);
  service::Config c = Config();
  const bool lab = onLab();
  if (c.devices.empty()) throw apperr::ValueError("Add a device first: press Add device");
  std::map<std::string, DeviceState> states;
  std::map<std::string, std::string> bound;
  std::vector<model::Device> send;
  std::map<std::string, DeviceState> started;
  try {
    for (const auto& d : c.devices) {
      try {
        CheckDevice(c.devices, d);
        model::Device p = prepare(d, lab);
        // Remembers the address really bound, which NetworkChanged() later compares with the one
        // the device should have.
        bound[d.id] = p.ip;
        send.push_back(std::move(p));
      } catch (const std::exception& e) {
        states[d.id] = Failed(e.what());
      }
    }
    started = startAll(send);
  } catch (...) {
    clearStarting();
    throw;
  }
  clearStarting();
  for (auto& [id, state] : started) states[id] = state;
  {
    std::lock_guard lock(mu_);
    // Replaced as a whole under one lock, so a status read in between shows either the old set or
    // the new one.
    devices_ = std::move(states);
    bound_ = std::move(bound);
  }
  saveQuietly([](service::Config& c) {
    if (c.auto_start) return false;
    c.auto_start = true;
    return true;
  });
  changed("snmp.status");
  return GetStatus();
}

void Service::Stop() { stop(); }

// Stops all devices. The cleanup runs even if the engine's answer is an error, which is kept and
// thrown at the end; in that case the automatic-start flag stays set.
void Service::stop() {
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    // Without a worker or without devices there is nothing to tell the engine, and call() would
    // start a worker just to stop nothing. The states are cleared before the request, so the
    // status shows the devices as stopped without waiting for it.
    tell = process_ && !devices_.empty();
    devices_.clear();
  }
  std::exception_ptr failure;
  if (tell) {
    try {
      call("agents_stop", nullptr, kAgentsWait);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    saveQuietly([](service::Config& c) {
      if (!c.auto_start) return false;
      c.auto_start = false;
      return true;
    });
  }
  changed("snmp.status");
  // The worker is let go first and the card's addresses after it, so no address is taken away from
  // a worker that is about to be closed.
  releaseIfIdle();
  releaseCard();
  if (failure) std::rethrow_exception(failure);
}

// Starts the devices if the project was left with them running: start() sets auto_start and stop()
// clears it. A failed start is only logged, as no one is waiting for its result.
void Service::Autostart() {
  service::Config c = Config();
  if (!c.auto_start || c.devices.empty()) return;
  try {
    Start();
  } catch (const std::exception& e) {
    log(fmt::format("SNMP devices did not start again: {}", e.what()));
  }
}

Status Service::StartDevice(const std::string& id) {
  std::lock_guard serial(starts_);
  Busy busy(*this);
  service::Config c = Config();
  model::Device d;
  // An unknown id and a failed check both reach the caller as a ValueError.
  try {
    d = c.devices.at(c.FindDevice(id));
    CheckDevice(c.devices, d);
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  ObjectPtr reply;
  model::Device p;
  try {
    p = prepare(d, onLab());
    reply = call("agent_start", DeviceArgs(p), kAgentsWait);
  } catch (...) {
    clearStarting();
    throw;
  }
  clearStarting();
  ListPtr started = ListOf(*reply, "started");
  DeviceState state{"running", ""};
  if (!started->empty() && started->at(0).IsObject()) {
    const Object& o = *started->at(0).AsObject();
    if (!pyjson::Truthy(Or(o, "ok"))) state = Failed(Text(o, "error"));
  }
  {
    std::lock_guard lock(mu_);
    devices_[id] = state;
    bound_[id] = p.ip;
  }
  changed("snmp.status");
  return GetStatus();
}

// Stops one device, or everything when no other device is running, so that the worker, the card
// and the automatic-start flag are dealt with too. With A running and B failed, stopping A finds
// no other running device and takes the stop() path, which clears B's failed state as well.
Status Service::StopDevice(const std::string& id) {
  service::Config c = Config();
  try {
    c.FindDevice(id);
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  bool has = false;
  int others = 0;
  {
    std::lock_guard lock(mu_);
    has = devices_.count(id) > 0;
    for (const auto& [other, s] : devices_) others += other != id && s.state == "running";
  }
  if (others > 0) {
    if (has) {
      // The engine is asked before the entry is erased, so a request that throws leaves the device
      // in the status. A device that was never started has no entry and needs no request.
      auto args = NewObject();
      args->Set("device", id);
      call("agent_stop", args, kAgentsWait);
    }
    {
      std::lock_guard lock(mu_);
      devices_.erase(id);
      bound_.erase(id);
    }
    changed("snmp.status");
    releaseCard();
  } else {
    stop();
  }
  return GetStatus();
}

bool Service::Running() {
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : devices_) {
    if (s.state == "running") return true;
  }
  return false;
}

bool Service::deviceRunning(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  return it != devices_.end() && it->second.state == "running";
}

// Reads, changes and saves the configuration as one step under edits_, then starts the devices
// again if they were running. A change that throws leaves the stored section untouched. edits_ is
// released before Start(), because starting saves the automatic-start flag and takes edits_ for
// it.
void Service::saveAndRestart(const std::function<void(service::Config&)>& change) {
  bool none_left = false;
  {
    std::lock_guard edit(edits_);
    Loaded l = read();
    change(l.config);
    save(l);
    none_left = l.config.devices.empty();
  }
  if (!Running()) return;
  // Deleting the last device while it runs stops the engine's agents, so nothing keeps
  // answering for a device that no longer exists.
  if (none_left) {
    stop();
    return;
  }
  Start();
}

model::Device Service::AddDevice(const std::string& profile) {
  // An unknown profile has no point list, which is how it is told from a known one.
  if (!profiles::Points(profile, "")) {
    throw apperr::ValueError("Choose Network switch, GPS time server or Empty device");
  }
  model::Device added;
  saveAndRestart([&](service::Config& c) {
    detail::CheckRoom(c);
    added = NewDevice(profile, c.devices);
    c.devices.push_back(added);
  });
  return added;
}

// Stores new settings, with new points only if take_points is set. Without them the in-place path
// is tried first, and the whole reading further down serves when that path declines.
model::Device Service::UpdateDevice(model::Device device, bool take_points) {
  model::Device stored;
  if (!take_points) {
    // A change of settings costs the one device: its points are neither read nor rebuilt
    // beyond the answer's, and the other devices stay as they are stored.
    bool done = false;
    {
      std::lock_guard edit(edits_);
      done = updateSettingsInPlace(device, &stored, nullptr);
    }
    if (done) {
      if (Running()) Start();
      return stored;
    }
  }
  saveAndRestart([&](service::Config& c) {
    const size_t at = c.FindDevice(device.id);  // the plain error of an unknown id
    const model::Device& old = c.devices[at];
    device.name = std::string(proto::TrimSpace(device.name));
    // The lab address is not the editor's to change: it is assigned through SetLabIPs(), so the
    // stored one overrides what came in.
    device.lab_ip = old.lab_ip;
    KeepStoredPasswords(device, old);
    if (!take_points) device.points = old.points;
    if (device.profile.empty()) device.profile = old.profile;
    try {
      CheckDevice(c.devices, device);
    } catch (const CheckError& e) {
      throw apperr::ValueError(e.what());
    }
    c.devices[at] = device;
    stored = device;
  });
  return stored;
}

void Service::DeleteDevice(const std::string& id) {
  saveAndRestart([&](service::Config& c) {
    size_t at;
    try {
      at = c.FindDevice(id);
    } catch (const std::exception& e) {
      throw apperr::ValueError(e.what());
    }
    c.devices.erase(c.devices.begin() + static_cast<ptrdiff_t>(at));
  });
}

namespace {

model::Device DeviceOf(const service::Config& c, const std::string& id) {
  try {
    return c.devices.at(c.FindDevice(id));
  } catch (const std::invalid_argument& e) {
    throw apperr::ValueError(e.what());
  }
}

// Compares the OID as text, so it must be spelled as stored: "1.3.6" does not find ".1.3.6".
size_t PointIndex(const std::vector<model::Point>& points, const std::string& oid) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i].oid == oid) return i;
  }
  throw apperr::ValueError("The device has no point " + oid);
}

// The value parsed with the point's type, stored in its canonical text form; label, behaviour,
// rate and writable stay. A value that does not parse is a kind-1 error.
void SetCanonical(model::Point& p, const std::string& value, bool hex) {
  proto::ValueTriple t;
  try {
    t = proto::ValueText(proto::ParseValue(p.type, value, hex));
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  p.type = t.type;
  p.value = t.text;
  p.hex = t.hex;
}

}  // namespace

namespace {

// A text that is no OID sorts as the empty OID (before every point).
proto::OID OIDOrEmpty(const std::string& text) {
  try {
    return proto::ParseOID(text);
  } catch (const std::exception&) {
    return {};
  }
}

// Where a page after `after` begins among n points whose OIDs oid_at gives: just after the
// point of that OID, else at the first point whose OID sorts after it.
size_t PageStart(size_t n, const std::function<std::string(size_t)>& oid_at,
                 const std::string& after) {
  if (after.empty()) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (oid_at(i) == after) return i + 1;
  }
  // Reached when no point has that OID, for instance because it was deleted between two pages.
  // With stored points 1.3.1, 1.3.2 and 1.3.10, the mark 1.3.2 gives index 2 through the search
  // above, and the mark 1.3.5 gives index 2 here, as 10 sorts after 5 by number.
  const proto::OID mark = OIDOrEmpty(after);
  for (size_t i = 0; i < n; ++i) {
    if (mark.Compare(OIDOrEmpty(oid_at(i))) < 0) return i;
  }
  return n;
}

// Points are made into objects and decorated this many at a time, so that a page makes at most
// this many beyond what it answers.
constexpr size_t kPageBatch = 256;
// The answer style of one row (WriteJSON's, without the final line feed).
constexpr pyjson::Style kRowAnswer{true, ",", ":", false};

}  // namespace

// Answers one page of a device's points after the given OID, from the engine while the device runs
// and else from the project. The next field carries the OID to pass as after for the following
// page and is empty on the last one.
Service::PointList Service::Points(const std::string& id, const std::string& after,
                                   size_t max_bytes) {
  // The stored points are read from the project's section, only the page's converted: a page
  // costs what it answers, not the whole section.
  ObjectPtr section;
  const std::shared_ptr<const Shared> shared = sharedConfig(&section);
  size_t device = 0;
  try {
    device = shared->config.FindDevice(id);
  } catch (const std::invalid_argument& e) {
    throw apperr::ValueError(e.what());
  }
  const List* stored = nullptr;
  if (const Value* devices = section ? section->Find("devices") : nullptr;
      devices && devices->IsList() && device < devices->AsList()->size()) {
    const Object* d = devices->AsList()->at(device).GetObject();
    // The index comes from the read configuration but is used on the raw list, so the id is
    // compared again. On a mismatch the page is empty rather than showing another device's points.
    const Value* points = d && Text(*d, "id") == id ? d->Find("points") : nullptr;
    if (points && points->IsList()) stored = points->AsList().get();
  }
  static const List kNone;
  if (!stored) stored = &kNone;
  PointList out;
  std::vector<model::Point> live;
  bool more_live = false;
  if (deviceRunning(id)) {
    try {
      auto args = NewObject();
      args->Set("device", id);
      const std::string mark = OIDOrEmpty(after).String();
      if (!after.empty() && !mark.empty()) args->Set("after", mark);
      // SIZE_MAX stands for no limit. It is not sent, since it does not fit the signed number of
      // the request.
      if (max_bytes != SIZE_MAX) args->Set("max_bytes", static_cast<int64_t>(max_bytes));
      ObjectPtr reply = call("agent_points", args, kValuesWait);
      const Value* got = reply->Find("points");
      if (got) {
        live = PointsFromPy(*got);
        const Value* more = reply->Find("more");
        more_live = more && more->IsBool() && more->AsBool();
        // Set last: if the request or the conversion throws before this, the stored points are
        // used. A live list already begins after the mark, so only stored points need PageStart()
        // below.
        out.live = true;
      }
    } catch (const std::exception&) {
      // The stored points stand in for an engine that does not answer.
    }
  }
  const size_t n = out.live ? live.size() : stored->size();
  auto point_at = [&](size_t i) {
    return out.live ? live[i] : model::PointFromJson(PyToJson((*stored)[i]));
  };
  size_t at = 0;
  if (!out.live) {
    at = PageStart(
        n,
        [&](size_t i) {
          const Object* o = (*stored)[i].GetObject();
          return o ? Text(*o, "oid") : std::string();
        },
        after);
  }
  auto page = pyjson::NewList();
  size_t bytes = 0;
  bool full = false;
  std::string row;
  while (at < n && !full) {
    List batch;
    const size_t end = std::min(n, at + kPageBatch);
    batch.reserve(end - at);
    for (size_t i = at; i < end; ++i) {
      ObjectPtr o = ToObject(model::ToJson(point_at(i)));
      if (!o->Has("writable")) o->Set("writable", false);
      batch.push_back(o);
    }
    const ListPtr decorated = MIBs.Decorate(batch);
    for (Value& v : *decorated) {
      row.clear();
      pyjson::AppendValue(row, v, kRowAnswer);
      // One byte more for the comma behind the row.
      bytes += row.size() + 1;
      // The first row is taken whatever its size, since an empty page would give the caller no OID
      // to go on from. With a limit of 100 and rows of 60 bytes, the first makes 61 and is kept,
      // the second makes 122 and ends the page.
      if (!page->empty() && bytes > max_bytes) {
        full = true;
        break;
      }
      page->push_back(std::move(v));
      // Counts rows taken, not rows converted, so at marks the first row that is not on the page.
      ++at;
    }
  }
  if (full || (out.live && more_live) || (!out.live && at < n)) {
    out.next = page->empty() ? std::string() : page->back().AsObject()->Find("oid")->AsString();
  }
  out.points = std::move(page);
  return out;
}

// Stores the value in its canonical form and then passes that form to a running device. edits_
// covers the read, the change and the save, and is released before the engine is asked, so a slow
// answer does not hold up other edits.
ObjectPtr Service::SetValue(const std::string& id, const std::string& oid, const std::string& value,
                            bool hex) {
  model::Point point;
  std::unique_lock edit(edits_);
  if (!setValueInPlace(id, oid, value, hex, point)) {
    Loaded l = read();
    // Called only for its error on an unknown id, a ValueError; the copy it returns is not used.
    DeviceOf(l.config, id);
    model::Device& d = l.config.devices[l.config.FindDevice(id)];
    model::Point& p = d.points[PointIndex(d.points, oid)];
    SetCanonical(p, value, hex);
    point = p;
    save(l);
  }
  edit.unlock();
  if (deviceRunning(id)) {
    auto args = NewObject();
    args->Set("device", id).Set("oid", oid).Set("value", point.value).Set("hex", point.hex);
    call("agent_set", args, kValuesWait);
  }
  changed("snmp.values");
  return ToObject(model::ToJson(point));
}

// Changes the settings and answers with the device's document form without passwords. When the
// in-place path succeeds, the answer refers to the stored point list instead of building the
// points anew.
Value Service::UpdateSettings(model::Device device) {
  Value answer;
  bool done = false;
  {
    std::lock_guard edit(edits_);
    done = updateSettingsInPlace(device, nullptr, &answer);
  }
  if (!done) return DeviceToPy(WithoutPasswords(UpdateDevice(std::move(device), false)));
  if (Running()) Start();
  return answer;
}

// Gives the project's section if it is the very object last read or saved without trouble, else
// null, which sends the caller to a whole reading. devices is set only on success and points into
// the section, so it is valid while the caller keeps the returned pointer.
ObjectPtr Service::knownGoodSection(const List** devices) {
  ObjectPtr section = projects_->SNMP();
  {
    std::lock_guard lock(mu_);
    if (!section || section != known_good_.lock()) return nullptr;
  }
  const Value* list = section->Find("devices");
  if (!list || !list->IsList()) return nullptr;
  *devices = list->AsList().get();
  return section;
}

// Replaces one device's settings without converting the other devices' points. The caller holds
// edits_. False means the section is not in a form that can be edited here, and each such return
// comes before device is altered, so the caller can go on with it. Input that breaks a rule throws
// instead, before anything is saved.
bool Service::updateSettingsInPlace(model::Device& device, model::Device* stored, Value* answer) {
  const List* devices = nullptr;
  ObjectPtr section = knownGoodSection(&devices);
  if (!section) return false;
  const List& device_list = *devices;
  // Every device's settings, read without its points.
  std::vector<model::Device> all;
  all.reserve(device_list.size());
  for (const Value& d : device_list) {
    const Object* o = d.GetObject();
    if (!o) return false;
    // A copy of the device's entries with an empty point list: the settings get converted and
    // checked while the points stay untouched in the section.
    auto settings = Object::FromEntries(o->entries());
    settings->Set("points", pyjson::NewList());
    try {
      all.push_back(DeviceFromPy(Value(settings)));
    } catch (const std::exception&) {
      return false;
    }
  }
  size_t at = 0;
  while (at < all.size() && all[at].id != device.id) ++at;
  if (at == all.size()) {
    throw std::invalid_argument("there is no SNMP device " + proto::Quote(device.id));
  }
  const Object* stored_device = device_list[at].GetObject();
  const Value* points = stored_device->Find("points");
  if (!points || !points->IsList()) return false;
  const model::Device& old = all[at];
  device.name = std::string(proto::TrimSpace(device.name));
  device.lab_ip = old.lab_ip;
  KeepStoredPasswords(device, old);
  if (device.profile.empty()) device.profile = old.profile;
  // The stored points passed their checks when they were stored; the settings are checked here
  // and the whole device's start request below.
  device.points.clear();
  try {
    CheckDevice(all, device);
  } catch (const CheckError& e) {
    throw apperr::ValueError(e.what());
  }
  // The start request's size, counted point by point as it would carry them.
  Value changed = DeviceToPy(device);
  const List& point_list = *points->AsList();
  // The request with an empty list, plus the commas between the points: three points of 40 bytes
  // add 2 + 120. The empty list is a case of its own because size() - 1 would wrap around to a
  // huge number.
  size_t bytes = StartRequestBytes(changed) + (point_list.empty() ? 0 : point_list.size() - 1);
  std::string text;
  for (const Value& p : point_list) {
    text.clear();
    pyjson::AppendValue(text, p, pyjson::kStyleCompact);
    bytes += text.size();
  }
  try {
    CheckFits(device.name, bytes);
  } catch (const CheckError& e) {
    throw apperr::ValueError(e.what());
  }
  // The new record takes over the stored point list as it is. The local variable changed hides the
  // method of that name in this function.
  changed.AsObject()->Set("points", *points);
  if (stored) {
    *stored = device;
    // The record's points, made one at a time: never the whole list as a second tree.
    stored->points.reserve(point_list.size());
    for (const Value& p : point_list) stored->points.push_back(model::PointFromJson(PyToJson(p)));
  }
  if (answer) {
    // The stored points are the document form of the device's points already.
    *answer = DeviceToPy(WithoutPasswords(device));
    answer->AsObject()->Set("points", *points);
  }
  auto new_devices = pyjson::NewList(device_list);
  (*new_devices)[at] = std::move(changed);
  // The section is copied at its top level and only its device list is replaced. The old object
  // stays as it was for readers that still hold it, and the new pointer tells sharedConfig() that
  // something changed.
  auto new_section = Object::FromEntries(section->entries());
  new_section->Set("devices", new_devices);
  projects_->SaveSNMP(new_section);
  savedInPlace(section, new_section, &device, at);
  return true;
}

// Moves known_good_ and, if it belonged to the old section, the cached reading over to the new
// one, so that an in-place edit does not cost a whole reading at the next status. A cache of some
// other section is left alone. A null settings means the devices' settings did not change.
void Service::savedInPlace(const ObjectPtr& before, const ObjectPtr& after,
                           const model::Device* settings, size_t at) {
  std::lock_guard lock(mu_);
  known_good_ = after;
  if (!before || before != shared_section_.lock() || !shared_config_) return;
  shared_section_ = after;
  if (settings && at < shared_config_->config.devices.size()) {
    // The shared reading stands for the new section with the one device's settings replaced.
    auto next = std::make_shared<Shared>(*shared_config_);
    // Done on a copy, since threads may still hold the earlier record. The settings passed in have
    // an empty point list, as the cache expects, and point_counts stays right because this edit
    // leaves the points alone.
    next->config.devices[at] = *settings;
    shared_config_ = std::move(next);
  }
}

// Sets one point's value by copying only the path to it. False asks the caller for a whole
// reading; an unknown device or point, or a value that does not parse, throws. The caller's point
// is filled only after the save.
bool Service::setValueInPlace(const std::string& id, const std::string& oid,
                              const std::string& value, bool hex, model::Point& point) {
  const List* devices = nullptr;
  ObjectPtr section = knownGoodSection(&devices);
  if (!section) return false;
  const List& device_list = *devices;
  for (size_t d = 0; d < device_list.size(); ++d) {
    const Object* device = device_list[d].GetObject();
    if (!device || Text(*device, "id") != id) continue;
    const Value* points = device->Find("points");
    if (!points || !points->IsList()) return false;
    const List& point_list = *points->AsList();
    for (size_t i = 0; i < point_list.size(); ++i) {
      const Object* stored = point_list[i].GetObject();
      if (!stored || Text(*stored, "oid") != oid) continue;
      model::Point p = model::PointFromJson(PyToJson(point_list[i]));
      SetCanonical(p, value, hex);
      // Copies of the objects and lists on the way to the point; the rest is shared.
      auto new_points = pyjson::NewList(point_list);
      (*new_points)[i] = ToObject(model::ToJson(p));
      auto new_device = Object::FromEntries(device->entries());
      new_device->Set("points", new_points);
      auto new_devices = pyjson::NewList(device_list);
      (*new_devices)[d] = new_device;
      auto new_section = Object::FromEntries(section->entries());
      new_section->Set("devices", new_devices);
      projects_->SaveSNMP(new_section);
      // Settings and point counts are as they were: the shared reading stands for it too.
      savedInPlace(section, new_section, nullptr, 0);
      point = std::move(p);
      return true;
    }
    throw apperr::ValueError("The device has no point " + oid);
  }
  throw apperr::ValueError("there is no SNMP device " + proto::Quote(id));
}

std::vector<profiles::Action> Service::Actions(const std::string& id) {
  return profiles::Actions(DeviceOf(Config(), id));
}

// Carries out an action of a running device: changes the points it concerns, has the engine send
// the trap, and logs one entry per target in the request log.
std::vector<TrapResult> Service::Trigger(const std::string& id, const std::string& action) {
  model::Device d = DeviceOf(Config(), id);
  if (!deviceRunning(id)) {
    throw apperr::ValueError("Start the devices first: traps are sent by a running device");
  }
  if (d.traps.empty())
    throw apperr::ValueError(d.name + " has no trap targets; add one under Traps");
  profiles::Applied applied;
  try {
    applied = profiles::Apply(action, d);
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  // The values are set before the trap goes out, so a manager that reads the device on receiving
  // it sees the new state. Each of these is a full SetValue(), saved in the project and sent to
  // the engine.
  for (const auto& u : applied.updates) SetValue(id, u.oid, u.value, u.hex);
  auto binds = pyjson::NewList();
  for (const auto& b : applied.varbinds) binds->push_back(ToPy(model::ToJson(b)));
  auto trap = NewObject();
  trap->Set("notification", applied.notification).Set("varbinds", binds);
  auto args = NewObject();
  args->Set("device", id).Set("trap", trap);
  ObjectPtr reply = call("agent_trap", args, kTrapWait);
  std::vector<TrapResult> results;
  const std::string name = MIBs.Name(applied.notification);
  for (const Value& v : *ListOf(*reply, "results")) {
    const Object* o = v.GetObject();
    if (!o) continue;
    TrapResult r{Text(*o, "target"), pyjson::Truthy(Or(*o, "ok")), Text(*o, "text")};
    auto entry = NewObject();
    entry->Set("device", id)
        .Set("peer", r.target)
        .Set("version", "")
        .Set("op", "trap")
        .Set("count", static_cast<int64_t>(applied.varbinds.size()))
        .Set("oid", applied.notification)
        .Set("result", r.text)
        .Set("held", 0)
        .Set("name", name);
    Requests.Add(entry);
    results.push_back(std::move(r));
  }
  return results;
}

// ---- events ----

void Service::OnEvent(const ObjectPtr& event) {
  // Sorts the worker's events to their handlers by name; a name not listed here is ignored.
  if (!event) return;
  const std::string name = Text(*event, "event");
  if (name == "agent_request") {
    logRequest(*event);
  } else if (name == "agent_written") {
    logWrite(*event);
  } else if (name == "trap") {
    logTrap(*event);
  } else if (name == "walk_progress") {
    {
      std::lock_guard lock(mu_);
      const Value* count = event->Find("count");
      // A count that is missing or no integer leaves the last known progress in place.
      if (count && count->IsInt()) reader_.walk_count = count->AsInt();
    }
    changed("snmp.status");
  } else if (name == "worker_failed") {
    workerFailed(*event);
  } else if (name == "read_values") {
    mergeValues(*event);
  } else if (name == "native_diagnostic") {
    log("tavrin_snmp: " + Text(*event, "message"));
  }
}

void Service::logRequest(const Object& event) {
  auto entry = NewObject();
  for (const char* key : {"device", "peer", "version", "op", "count", "oid", "result", "held"}) {
    entry->Set(key, Or(event, key));
  }
  entry->Set("name", MIBs.Name(Text(event, "oid")));
  Requests.Add(entry);
}

// Adds one log entry for each point written, then announces the changed values once for the whole
// event.
void Service::logWrite(const Object& event) {
  for (const Value& v : *ListOf(event, "points")) {
    const Object* p = v.GetObject();
    if (!p) continue;
    const std::string oid = Text(*p, "oid");
    auto entry = NewObject();
    entry->Set("device", Or(event, "device"))
        .Set("peer", Or(event, "peer"))
        .Set("version", "")
        .Set("op", "written")
        .Set("count", 1)
        .Set("oid", oid)
        .Set("result", "now " + Text(*p, "value"))
        .Set("held", 0)
        .Set("name", MIBs.Name(oid));
    Requests.Add(entry);
  }
  changed("snmp.values");
}

void Service::logTrap(const Object& event) {
  auto entry = NewObject();
  for (const char* key : {"from", "version", "kind", "community", "user", "notification", "uptime",
                          "agent", "problem", "left_out"}) {
    // Fields the event lacks stay out of the entry, which is also how the test for "left_out"
    // below can tell whether the worker has already cut the list.
    if (const Value* v = event.Find(key)) entry->Set(key, *v);
  }
  entry->Set("notification_name", MIBs.Name(Text(event, "notification")));
  // The worker keeps a trap's varbinds within an entry's share; a list beyond it is cut here
  // too, before each is named, so that the log's byte budget is spent on many traps.
  pyjson::ListPtr binds = ListOf(event, "varbinds");
  if (binds->size() > model::kMaxTrapVarbinds) {
    if (!entry->Has("left_out")) {
      // If the list is 5 over the limit, this notes 5 left out of the full count. A note set by
      // the worker is kept, since it was made from the list before the worker cut it.
      entry->Set("left_out",
                 model::TrapLeftOut(binds->size() - model::kMaxTrapVarbinds, binds->size()));
    }
    binds = pyjson::NewList(pyjson::List(binds->begin(), binds->begin() + model::kMaxTrapVarbinds));
  }
  entry->Set("varbinds", MIBs.Decorate(*binds));
  Traps.Add(entry);
}

// Records that the engine is gone. The devices keep their entries, now failed, so the status can
// say why they no longer answer, and a reader that was in use is marked the same way.
void Service::workerFailed(const Object& event) {
  const std::string text = "The SNMP engine stopped unexpectedly: " + Text(event, "error");
  {
    std::lock_guard lock(mu_);
    // Only set aside, not closed: this runs in the callback handed to that same process. The next
    // worker() or Close() closes it.
    dead_ = std::move(process_);
    process_ = nullptr;
    failure_ = text;
    for (auto& [id, s] : devices_) s = {"failed", "stopped with the SNMP engine"};
    if (reader_.state != "disconnected") {
      reader_.state = "failed";
      reader_.message = text;
    }
    listening_ = false;
    trap_text_ = text;
  }
  // Logged after mu_ is released, because hiding the secrets reads the configuration, and read()
  // takes mu_.
  log(text);
  changed("snmp.status");
}

// ---- lab network ----

void Service::SetLabCard(LabCard card) {
  std::lock_guard lock(mu_);
  lab_card_ = std::move(card);
}

void Service::SetNetwork(std::function<bool()> on_lab) {
  std::lock_guard lock(mu_);
  network_ = std::move(on_lab);
}

// The function is copied under the lock and called without it, so it may call back into the
// service. As long as none is set, the devices count as off the lab network.
bool Service::onLab() {
  std::function<bool()> f;
  {
    std::lock_guard lock(mu_);
    f = network_;
  }
  return f ? f() : false;
}

void Service::ensureOnCard(const model::Device& d) {
  std::function<void(const std::string&, const std::string&)> ensure;
  {
    std::lock_guard lock(mu_);
    ensure = lab_card_.Ensure;
  }
  // Expects a device from prepare(), whose ip is already the lab address. The owner's label marks
  // the address as belonging to this device.
  if (ensure) ensure(d.ip, Owner(d.name));
}

void Service::markStarting(const std::string& id, const std::string& address) {
  std::lock_guard lock(mu_);
  starting_[id] = address;
}

void Service::clearStarting() {
  std::lock_guard lock(mu_);
  starting_.clear();
}

void Service::releaseCard() {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    release = lab_card_.Release;
  }
  if (release) release();
}

// Lists the lab addresses in use, each with its owner's label: those of running devices and those
// of a start in progress. Off the lab network the list is empty.
std::map<std::string, std::string> Service::CardAddresses() {
  std::map<std::string, std::string> out;
  if (!onLab()) return out;
  std::map<std::string, std::string> names;
  // Collected before mu_ is taken, as Config() locks it too.
  for (const auto& d : Config().devices) names[d.id] = d.name;
  auto owner = [&](const std::string& id) {
    auto it = names.find(id);
    return Owner(it == names.end() ? "" : it->second);
  };
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : devices_) {
    auto b = bound_.find(id);
    // The running state has to be checked as well, because stop() clears devices_ but leaves the
    // old addresses in bound_.
    if (s.state == "running" && b != bound_.end() && !b->second.empty()) out[b->second] = owner(id);
  }
  for (const auto& [id, address] : starting_) out[address] = owner(id);
  return out;
}

std::vector<LabDevice> Service::LabDevices() {
  std::vector<LabDevice> out;
  for (const auto& d : Config().devices) out.push_back({d.id, d.name, d.lab_ip, d.port});
  return out;
}

// Stores newly assigned lab addresses; devices missing from the map keep theirs. edits_ is
// released before NetworkChanged(), whose restart saves under the same lock.
void Service::SetLabIPs(const std::map<std::string, std::string>& addresses) {
  {
    std::lock_guard edit(edits_);
    Loaded l = read();
    for (auto& d : l.config.devices) {
      if (auto it = addresses.find(d.id); it != addresses.end()) d.lab_ip = it->second;
    }
    save(l);
  }
  NetworkChanged();
}

// Restarts the devices if one of them is bound to another address than it should now have. When
// nothing runs, only the status is announced, since its addresses depend on the network.
void Service::NetworkChanged() {
  if (!Running()) {
    changed("snmp.status");
    return;
  }
  const bool lab = onLab();
  service::Config c = Config();
  std::map<std::string, std::string> bound;
  {
    std::lock_guard lock(mu_);
    bound = bound_;
  }
  bool restart = false;
  for (const auto& d : c.devices) {
    // A device without a lab address cannot go on at its old one. The restart gives it a failed
    // state with the message that asks for an address.
    if (lab && d.lab_ip.empty()) restart = true;
    auto b = bound.find(d.id);
    const std::string address = lab && !d.lab_ip.empty() ? d.lab_ip : d.ip;
    // No bound address means the device did not get through prepare() last time or was added
    // since, so it is tried again.
    if (b == bound.end() || b->second != address) restart = true;
  }
  if (!restart) return;
  // Done in the background because a start waits for the engine. Capturing this is sound as
  // Close(), which the destructor calls, joins the tasks before the service goes away.
  runTask([this] {
    try {
      Start();
    } catch (const std::exception& e) {
      log(fmt::format("SNMP devices did not move to their new addresses: {}", e.what()));
    }
  });
}

}  // namespace snmp::service
