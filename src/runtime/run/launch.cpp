// Bringing simulated IEDs up: endpoints, the GOOSE bus and the network checks, one model file
// and one tavrin_ied worker per IED (a spare when one waits), the start request, the start
// values and the start stamps; and closing the workers of a set of IEDs again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "apperr/error.h"
#include "platform/paths.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "runtime/run/endpoints.h"
#include "runtime/values/fixed_tables.h"
#include "scl/cache.h"
#include "store/pytext/pytext.h"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBatchLimit = 4096;

// Stored IED ids are version-4 UUIDs without separators; only such an id names a file.
bool StoredId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

[[noreturn]] void ThrowSystem(int err, const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Whether the file at path is a regular file of mode 0644 holding exactly these bytes (every
// byte compared: a file is never taken for the text on its size or time alone).
bool HoldsExactly(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644 &&
              static_cast<uint64_t>(st.st_size) == text.size();
  char buffer[65536];
  for (size_t at = 0; same && at < text.size();) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, text.size() - at));
    if (n < 0 && errno == EINTR) continue;
    same = n > 0 && text.compare(at, static_cast<size_t>(n),
                                 std::string_view(buffer, static_cast<size_t>(n))) == 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return same;
}

// The text through a temporary name renamed over the file (mode 0644). A file that already
// holds exactly the text is left as it is (its time and inode too): an IED that did not change
// since the last Run is not written again.
void WriteModelFile(const fs::path& path, const std::string& text) {
  if (HoldsExactly(path, text)) return;
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowSystem(errno, "open", tmp);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ThrowSystem(err, "write", tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ThrowSystem(errno, "close", tmp);
  ::fchmodat(AT_FDCWD, tmp.c_str(), 0644, 0);
  if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowSystem(errno, "rename", path);
}

std::string SystemText(const std::exception& e) { return store::pytext::OSError(e, true); }

// The GOOSE part of the start request.
pyjson::ObjectPtr GooseRequest(const pyjson::Object& ied, const std::string& bus) {
  const pyjson::Value* own = ied.Find("goose_publish");
  const bool wants = own == nullptr || pyval::Truthy(*own);
  pyjson::ObjectPtr goose = pyval::Map(&ied, "goose");
  const pyjson::Value* publishes = goose ? goose->Find("publishes") : nullptr;
  const bool has = publishes != nullptr && pyval::Truthy(*publishes);
  const bool publish = !bus.empty() && wants && has;
  auto out = pyjson::NewObject();
  out->Set("publish", publish).Set("interface", publish ? bus : std::string());
  return out;
}

pyjson::ListPtr ExtendedControls(const pyjson::Object& ied) {
  try {
    auto list = scl::CachedExtendedControls(ied);
    return list ? list : pyjson::NewList();
  } catch (const std::exception&) {
    return pyjson::NewList();
  }
}

pyjson::ListPtr WritableDeadbands(const pyjson::Object& ied) {
  auto out = pyjson::NewList();
  try {
    if (auto refs = scl::CachedDeadbandWrites(ied)) {
      for (const auto& r : *refs) out->push_back(r);
    }
  } catch (const std::exception&) {
    out->clear();
  }
  return out;
}

pyjson::ObjectPtr StartRequest(const runtime::Running& run, const std::string& cfg,
                               const Endpoint& endpoint, const pyjson::ObjectPtr& goose) {
  auto controls = pyjson::NewList(run.model->Controls());
  const pyjson::Value* edition = run.ied->Find("edition");
  auto out = pyjson::NewObject();
  out->Set("cfg", cfg)
      .Set("ip", endpoint.host)
      .Set("port", endpoint.port)
      .Set("controls", controls)
      .Set("edition", edition ? *edition : pyjson::Value())
      .Set("goose", goose);
  // The SCL readers are asked with the project's IED object, whose source text is shared.
  const pyjson::Object& ied = *run.model->raw();
  if (auto ext = ExtendedControls(ied); !ext->empty()) out->Set("extended_controls", ext);
  if (auto bands = WritableDeadbands(ied); !bands->empty()) out->Set("writable_deadbands", bands);
  return out;
}

// The integer rule of the recorded port: 0 when the value converts to no 64-bit integer.
int64_t PortOf(const pyjson::Value& v) {
  try {
    const pyjson::Value i = pyval::ToInt(v);
    return i.IsInt() ? i.AsInt() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<pyjson::ObjectPtr> IedsOf(const std::vector<Coordinator::Entry>& runs) {
  std::vector<pyjson::ObjectPtr> out;
  out.reserve(runs.size());
  for (const auto& r : runs) out.push_back(r.running->ied);
  return out;
}

}  // namespace

void Coordinator::AddWorkers(const Runs& runs, const pyjson::ObjectPtr& network,
                             const Runs& others) {
  const std::string executable =
      (fs::path(opt_.native_dir) / platform::ProgramFile("tavrin_ied")).string();
  std::error_code ec;
  if (!fs::exists(executable, ec)) throw apperr::ValueError("Native IED engine is not built yet");

  auto all = IedsOf(others);
  const auto fresh = IedsOf(runs);
  all.insert(all.end(), fresh.begin(), fresh.end());
  AssignEndpoints(all, [this](const std::string& id, const std::string& address) {
    if (opt_.project) opt_.project->AssignIP(id, address);
  });

  // At a run start the GOOSE engine opens while the network is checked; IEDs joining a run ask
  // the bus after the checks. A failure before the bus result waits for the opening to end
  // (the future's destructor does).
  std::future<std::map<std::string, std::string>> opening;
  if (others.empty()) {
    opening = std::async(std::launch::async, [this, fresh] { return opt_.live->BusFor(fresh); });
  }
  PrepareNetwork(runs, network);
  const fs::path folder = fs::path(opt_.data_dir) / "runtime";
  try {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  } catch (const std::exception& e) {
    throw apperr::RuntimeError(SystemText(e));
  }
  const std::map<std::string, std::string> buses =
      opening.valid() ? opening.get() : opt_.live->BusFor(fresh);

  std::vector<std::exception_ptr> failures(runs.size());
  {
    std::vector<std::jthread> launches;
    launches.reserve(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      auto it = buses.find(runs[i].ied_id);
      const std::string bus = it == buses.end() ? std::string() : it->second;
      launches.emplace_back([this, &runs, &failures, i, executable, folder, network, bus] {
        try {
          Launch(runs[i], executable, folder.string(), network, bus);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
  }
  for (const auto& failure : failures) {
    if (failure) {
      StopWorkers(runs);
      std::rethrow_exception(failure);
    }
  }
}

void Coordinator::PrepareNetwork(const Runs& runs, const pyjson::ObjectPtr& network) {
  std::vector<std::string> addresses;
  if (pyval::Str(network, "mode") == "lab") {
    std::vector<std::string> ids;
    for (const auto& r : runs) ids.push_back(r.ied_id);
    addresses = opt_.lab_addresses(pyval::Str(network, "adapter_guid"), ids);
  }
  try {
    Preflight(IedsOf(runs), network.get(), addresses);
  } catch (const ListenFailure& failure) {
    Emit("listen_check_failed", failure.event());
    throw;
  }
}

void Coordinator::Launch(const Entry& entry, const std::string& executable,
                         const std::string& folder, const pyjson::ObjectPtr& network,
                         const std::string& bus) {
  runtime::Running& run = *entry.running;
  const std::string& id = entry.ied_id;
  // The id names a file: anything but a stored id is refused before a path is made of it.
  if (!StoredId(id)) throw apperr::New("Invalid stored IED identifier");
  const fs::path file = fs::path(folder) / (id + ".cfg");
  std::string cfg;
  try {
    WriteModelFile(file, pyval::Str(run.ied, "cfg"));
    cfg = fs::absolute(file).string();
  } catch (const std::exception& e) {
    throw apperr::RuntimeError(SystemText(e));
  }

  native::EventFunc consumer = [this, id](const pyjson::ObjectPtr& event) {
    OnWorkerEvent(id, event);
  };
  std::unique_ptr<native::Ied> worker = spares_.Take(consumer);
  if (!worker) {
    try {
      worker = native::StartIed(executable, consumer);
    } catch (const std::exception& e) {
      throw apperr::RuntimeError(e.what());
    }
  }

  const runtime::Endpoint endpoint = EffectiveEndpoint(*run.ied, network.get());
  pyjson::ObjectPtr reply;
  try {
    reply = worker->StartModel(StartRequest(run, cfg, endpoint, GooseRequest(*run.ied, bus)));
  } catch (...) {
    worker->Close();
    throw;
  }
  std::string host = endpoint.host;
  if (const pyjson::Value* ip = reply->Find("ip")) host = ip->IsString() ? ip->AsString() : "";
  const pyjson::Value* reply_port = reply->Find("port");
  const int64_t port = PortOf(reply_port ? *reply_port : endpoint.port);
  const pyjson::Value* goose = reply->Find("goose");
  const pyjson::Value started_at = reply->Get("started_at").value_or(pyjson::Value());
  {
    std::lock_guard lock(mu_);
    run.worker = std::move(worker);
    run.host = host;
    run.port = port;
    goose_states_[id] = goose ? *goose : pyjson::Value(pyjson::NewObject());
    endpoints_[id] = {host, pyjson::Value(port)};
    hub_.Notify(id, "");
  }
  run.actor.Start();
  WriteStartValues(run);
  StampStartTimes(run, started_at);
  std::lock_guard lock(mu_);
  ied_states_[id] = "running";
  ied_failures_.erase(id);
  hub_.Notify(id, "");
}

void Coordinator::WriteStartValues(runtime::Running& run) {
  const pyjson::Value started = run.table->Started();
  std::vector<pyjson::ListPtr> chunks;
  for (const auto& sig : run.model->signals()) {
    if (!Contains(kStartValueKinds, sig.kind)) continue;
    const std::optional<pyjson::Value> value = run.table->Get(sig.ref);
    if (!value) continue;
    if (sig.kind == "Timestamp" && !started.IsNull() && pyval::Equal(*value, started)) continue;
    if (!pyval::Truthy(*value)) continue;
    if (chunks.empty() || chunks.back()->size() == kBatchLimit) chunks.push_back(pyjson::NewList());
    auto update = pyjson::NewObject();
    update->Set("ref", sig.ref).Set("value", *value);
    chunks.back()->push_back(update);
  }
  for (const auto& chunk : chunks) {
    run.actor.Do([&] { run.worker->UpdateBatch(chunk); });
  }
}

void Coordinator::CloseWorkers(const Runs& runs) {
  std::vector<std::jthread> closers;
  for (const auto& r : runs) {
    if (r.running->model->role() != "simulated") continue;
    native::Ied* worker = nullptr;
    {
      std::lock_guard lock(mu_);
      worker = r.running->worker.get();
    }
    if (!worker) {
      MarkStopped(r.ied_id);
      continue;
    }
    closers.emplace_back([run = r.running, worker] {
      run->actor.Stop();
      worker->Close();
    });
  }
}

void Coordinator::StopWorkers(const Runs& runs) {
  CloseWorkers(runs);
  for (const auto& r : runs) {
    if (r.running->model->role() == "simulated") MarkStopped(r.ied_id);
  }
}

void Coordinator::MarkStopped(const std::string& ied_id) {
  std::lock_guard lock(mu_);
  ied_states_[ied_id] = "stopped";
  ied_failures_.erase(ied_id);
  endpoints_.erase(ied_id);
  goose_states_.erase(ied_id);
  hub_.Notify(ied_id, "");
}

std::shared_ptr<runtime::Running> Coordinator::SimulatedRun(const std::string& ied_id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(ied_id);
  if (it == runs_.end() || it->second->model->role() != "simulated" || !it->second->worker) {
    return nullptr;
  }
  return it->second;
}

}  // namespace runtime
