// Opening archives: the models of the stored IEDs from the model cache or the SCL import, the
// restore itself and the start-up recovery of the autosave file.
#include <algorithm>
#include <semaphore>
#include <thread>
#include <utility>

#include "memtrim/memtrim.h"
#include "project/service/service.h"
#include "scl/signals.h"
#include "store/archive/decode.h"
#include "store/recovery/recovery.h"

namespace project::service {
namespace {

struct TrimSoon {
  ~TrimSoon() { memtrim::Soon(); }
};

// Takes a stored master point list as it is.
class KeepMasterPoints final : public gateway::MasterPoints {
 public:
  Value Validate(std::string_view, const Value& points) const override { return points; }
};

ListPtr ToList(const std::vector<ObjectPtr>& ieds) {
  auto out = pyjson::NewList();
  out->reserve(ieds.size());
  for (const auto& ied : ieds) out->push_back(Value(ied));
  return out;
}

}  // namespace

std::vector<std::optional<Service::CachedRead>> Service::ReadCached(
    const std::vector<StoredGroup>& groups) const {
  std::vector<std::optional<CachedRead>> out(groups.size());
  const auto& cache = config_.model_cache;
  if (!cache || groups.empty()) return out;
  const size_t processors = std::max(1u, std::thread::hardware_concurrency());
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(std::min(groups.size(), processors)));
  std::vector<std::jthread> tasks;
  for (size_t i = 0; i < groups.size(); ++i) {
    const StoredGroup& g = groups[i];
    ListPtr names;
    try {
      names = g.Names();
    } catch (...) {
      continue;
    }
    if (!g.source.IsString()) continue;
    std::optional<std::string> key =
        store::modelcache::SclModelKey(g.source.AsString(), g.filename, *names);
    if (!key) continue;
    tasks.emplace_back([&slots, &cache, &out, i, key = std::move(*key)] {
      slots.acquire();
      std::optional<ListPtr> hit = cache->Get(key);
      out[i] = CachedRead{hit ? *hit : nullptr, hit.has_value()};
      slots.release();
    });
  }
  tasks.clear();  // joins
  return out;
}

std::vector<ObjectPtr> Service::StoredModels(std::string_view text, const Value& filename,
                                             const List& names,
                                             const std::optional<CachedRead>& earlier) {
  std::optional<std::string> key;
  if (config_.model_cache) key = store::modelcache::SclModelKey(text, filename, names);
  if (key) {
    std::optional<ListPtr> cached;
    if (earlier) {
      if (earlier->hit) cached = earlier->models;
    } else {
      cached = config_.model_cache->Get(*key);
    }
    if (cached) {
      auto attached =
          store::modelcache::AttachIdentity(**cached, text, [this] { return Importer().NewID(); });
      if (attached) {
        // The cache gives the signals back as objects; the project holds them as the import
        // does, in their compact table.
        std::vector<ObjectPtr> out;
        out.reserve((*attached)->size());
        for (const Value& v : **attached) {
          const ObjectPtr& ied = v.AsObject();
          if (const Value* signals = ied->Find("signals")) {
            ied->Set("signals", scl::CompactSignals(*signals));
          }
          out.push_back(ied);
        }
        return out;
      }
    }
  }
  scl::Selection selection;
  selection.names = names;
  std::vector<ObjectPtr> imported = Importer().ImportNamed(text, filename, selection);
  if (key) {
    try {
      auto stored = pyjson::NewList();
      stored->reserve(imported.size());
      for (const ObjectPtr& ied : imported) {
        stored->push_back(store::modelcache::WithoutIdentity(Value(ied)));
      }
      // A station whose models cannot fit the cache is told from their signal records, before
      // any of them is encoded: otherwise every start of it would encode the cache's limit's
      // worth of models only to throw the text away.
      if (config_.model_cache->MayStore(scl::MinTextBytes(Value(stored)))) {
        config_.model_cache->Put(*key, *stored);
      }
    } catch (...) {
      // The cache is only a copy of what the import gives; the restore goes on without it.
    }
  }
  return imported;
}

void Service::Restore(std::string_view archive, bool persist) {
  TrimSoon trim;
  const ObjectPtr expanded = project::Expand(store::archive::Decode(archive));
  const StoredList stored = StoredIEDs(*expanded);
  const std::vector<StoredGroup> groups = StoredGroups(*stored.ieds);
  const std::vector<std::optional<CachedRead>> cached = ReadCached(groups);
  IEDsByID by_id;
  for (size_t i = 0; i < groups.size(); ++i) {
    const StoredGroup& g = groups[i];
    const ListPtr names = g.Names();
    if (!g.source.IsString()) throw apperr::ValueError("Stored SCL source is not text");
    const std::vector<ObjectPtr> models =
        StoredModels(g.source.AsString(), g.filename, *names, cached[i]);
    g.Assign(*ToList(models), by_id);
  }
  static const KeepMasterPoints kKeep;
  const gateway::MasterPoints& points = config_.master_points ? *config_.master_points : kKeep;
  const std::string& data_dir = config_.data_dir;
  Restored restored = PrepareRestore(
      *expanded, stored.format, by_id,
      [&] { return store::recovery::PreserveMigration(data_dir, archive); }, config_.new_id,
      points);
  Value notice = restored.notice ? Value(restored.notice) : Value(nullptr);

  std::lock_guard lock(mu_);
  if (persist) {
    CommitUnrecorded(std::move(restored.project), std::move(notice));
  } else {
    Adopt(std::move(restored.project), std::move(notice));
  }
  // Only now: a restore that failed keeps the history of the project that stays open.
  history_->Clear();
}

void Service::Adopt(ObjectPtr project, Value notice) {
  ObjectPtr compact = compactor_.Compact(*project);
  config_.encoder->Warm(compact);
  auto next = std::make_shared<State>();
  next->project = std::move(project);
  next->compact = std::move(compact);
  next->notice = std::move(notice);
  next->revision = Current()->revision + 1;
  const int64_t revision = next->revision;
  current_.store(std::move(next));
  config_.on_change(revision, std::nullopt);
}

ObjectPtr Service::RecoverStartup() {
  // The engine answers its first requests right after: the memory the restore freed (the
  // archive, its expanded form, the SCL documents) is given back now rather than 2 s later.
  struct TrimNow {
    ~TrimNow() { memtrim::Now(); }
  } trim;
  auto record = [this] {
    const Value* id = Current()->project->Find("id");
    if (id != nullptr) recovered_.store(std::make_shared<const Value>(*id));
  };
  ObjectPtr outcome;
  try {
    outcome = store::recovery::RecoverStartup(
        config_.data_dir, [this](std::string_view bytes) { Restore(bytes, false); });
  } catch (...) {
    record();
    throw;
  }
  record();
  return outcome;
}

bool Service::StillRecovered() const {
  const std::shared_ptr<const Value> recovered = recovered_.load();
  const Value* id = Current()->project->Find("id");
  if (id == nullptr || !recovered) return id == nullptr && !recovered;
  return history::Identical(*id, *recovered);
}

}  // namespace project::service
