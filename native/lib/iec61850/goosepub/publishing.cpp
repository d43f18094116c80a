#include "iec61850/goosepub/publishing.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "iec61850/mms_mapping.h"

namespace iec61850::goosepub {
namespace {

uint32_t Milliseconds(const std::optional<int64_t>& value, uint32_t fallback) {
  if (!value.has_value() || *value < 0) return fallback;
  return static_cast<uint32_t>(std::min<int64_t>(*value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

goose::PublisherConfig ConfigOf(const GooseControl& block) {
  goose::PublisherConfig config;
  const std::string ln_reference = block.logical_node->Reference();
  config.gocb_ref = ln_reference + "$GO$" + block.name;
  config.dat_set = block.data_set != nullptr ? block.data_set->Reference()
                                             : ln_reference + "$" + block.data_set_name;
  config.go_id = block.go_id;
  std::copy(block.mac.begin(), block.mac.end(), config.destination.begin());
  if (block.vlan_id != 0) {
    config.vlan = goose::VlanTag{block.vlan_priority, block.vlan_id, false};
  }
  config.app_id = block.app_id;
  config.conf_rev = static_cast<uint32_t>(
      std::clamp<int64_t>(block.conf_rev, 0, std::numeric_limits<uint32_t>::max()));
  config.max_time_ms = Milliseconds(block.max_time, kDefaultMaxTimeMs);
  if (config.max_time_ms == 0) config.max_time_ms = kDefaultMaxTimeMs;
  config.min_time_ms = Milliseconds(block.min_time, kDefaultMinTimeMs);
  return config;
}

std::vector<mms::Value> DataSetValues(const DataSet& data_set) {
  std::vector<mms::Value> values;
  values.reserve(data_set.members().size());
  for (const DataSetMember& member : data_set.members()) {
    if (member.node == nullptr) continue;
    values.push_back(ValueOf(MmsVariable{&member.node->logical_node(), member.fc, member.node}));
  }
  return values;
}

GoosePublishing::GoosePublishing(IedServer& server, const goose::Clock& clock)
    : server_(server), clock_(clock), group_(clock) {
  Model& model = server_.model();
  {
    ModelLock lock(model);
    for (const auto& device : model.devices()) {
      for (const auto& ln : device->logical_nodes()) {
        for (const auto& block : ln->gooses()) {
          if (block->data_set == nullptr || block->node == nullptr) continue;
          try {
            goose::Publisher& publisher =
                group_.Add(ConfigOf(*block), DataSetValues(*block->data_set));
            entries_.push_back(Entry{block.get(), &publisher});
          } catch (const std::exception& error) {
            warnings_.push_back(
                fmt::format("line {}: GOOSE control block \"{}\" cannot publish: {}", block->line,
                            block->name, error.what()));
          }
        }
      }
    }
  }
  group_.SetEventHook([this](goose::Publisher& publisher, goose::ControlEvent event) {
    const Entry* entry = EntryOf(publisher);
    EventHook hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = hook_;
    }
    if (entry != nullptr && hook) hook(*entry->block, event);
  });
  for (const Entry& entry : entries_) {
    Node* go_ena = entry.block->node->Child("GoEna");
    if (go_ena == nullptr) continue;
    server_.SetWriteInterceptor(
        *go_ena, [this, &entry](const InterceptedAccess&, const mms::Value& value) {
          const bool wanted = value.ToBool();
          const bool enabled = group_.WriteGoEna(*entry.publisher, wanted);
          const Entry* entries[] = {&entry};
          StoreGoEna(entries, enabled);
          // An enable whose transport could not be opened leaves the block disabled.
          return enabled == wanted ? mms::DataAccessError::kSuccess
                                   : mms::DataAccessError::kTemporarilyUnavailable;
        });
  }
  model.AddListener(this);
  task_ = server_.mms_server().AddPeriodicTask(mms::server::PeriodicTask{
      [this](uint64_t) { group_.Tick(); }, [this](uint64_t now_ms) { return NextDueMs(now_ms); }});
}

GoosePublishing::~GoosePublishing() {
  server_.mms_server().RemovePeriodicTask(task_);
  server_.model().RemoveListener(this);
  group_.DisableAll();
}

void GoosePublishing::SetEventHook(EventHook hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

goose::Publisher* GoosePublishing::PublisherOf(const GooseControl& block) const {
  for (const Entry& entry : entries_) {
    if (entry.block == &block) return entry.publisher;
  }
  return nullptr;
}

const GoosePublishing::Entry* GoosePublishing::EntryOf(const goose::Publisher& publisher) const {
  for (const Entry& entry : entries_) {
    if (entry.publisher == &publisher) return &entry;
  }
  return nullptr;
}

size_t GoosePublishing::EnableAll() {
  const size_t count = group_.EnableAll();
  std::vector<const Entry*> enabled;
  for (const Entry& entry : entries_) {
    if (entry.publisher->enabled()) enabled.push_back(&entry);
  }
  StoreGoEna(enabled, true);
  return count;
}

void GoosePublishing::StoreGoEna(std::span<const Entry* const> entries, bool enabled) {
  if (entries.empty()) return;
  ModelLock lock(server_.model());
  for (const Entry* entry : entries) {
    Node* node = entry->block->node->Child("GoEna");
    if (node != nullptr && node->kind() == NodeKind::kDataAttribute) {
      server_.Update(static_cast<DataAttribute&>(*node), mms::Value::Boolean(enabled));
    }
  }
}

void GoosePublishing::OnUnlocked(std::span<const ChangedDataSet> changed) noexcept {
  std::lock_guard publishing(publish_mutex_);
  for (const ChangedDataSet& change : changed) {
    for (const Entry& entry : entries_) {
      if (entry.block->data_set != change.data_set) continue;
      try {
        std::vector<mms::Value> values;
        {
          ModelLock lock(server_.model());
          values = DataSetValues(*change.data_set);
        }
        entry.publisher->Publish(std::move(values));
      } catch (const std::exception&) {
        // A state that cannot be sent is dropped; the block keeps repeating the last one.
      }
    }
  }
}

uint64_t GoosePublishing::NextDueMs(uint64_t now_ms) const {
  const std::optional<uint64_t> due_ns = group_.NextDueNs();
  if (!due_ns.has_value()) return mms::server::kNoDueTime;
  const uint64_t now_ns = clock_.MonotonicNs();
  if (*due_ns <= now_ns) return now_ms;
  return now_ms + (*due_ns - now_ns + 999'999) / 1'000'000;
}

}  // namespace iec61850::goosepub
