// The factories of the project side: the schema verdict service, the project store over the
// data folder's autosave files and model cache, and the quarantine of an unusable journal.
#include "app/store_providers.h"

#include <memory>
#include <utility>

#include "gateway/masterpoints/points.h"
#include "project/gateway/gateway.h"
#include "project/service/diagram_check.h"
#include "project/service/persist/persist.h"
#include "project/service/service.h"
#include "scl/import.h"
#include "store/modelcache/modelcache.h"
#include "store/recovery/recovery.h"
#include "store/xsd/xsd.h"

namespace app {
namespace {

// The verdict service behind the shell's interface; the importer uses it as its validator.
class XsdValidator final : public SchemaValidator {
 public:
  explicit XsdValidator(std::shared_ptr<store::xsd::Validator> validator)
      : validator_(std::move(validator)) {}
  void ImportSeed(std::string_view file_bytes) override {
    validator_->ImportSeed(store::xsd::DecodeSeed(file_bytes));
  }
  void Close() override { validator_->Close(); }
  const std::shared_ptr<store::xsd::Validator>& validator() const { return validator_; }

 private:
  std::shared_ptr<store::xsd::Validator> validator_;
};

class StoreAdapter final : public ProjectService {
 public:
  explicit StoreAdapter(std::shared_ptr<project::service::Service> store)
      : store_(std::move(store)) {}
  pyjson::ObjectPtr Current() override { return store_->Project(); }
  void SetAutoSave(bool on) override { store_->SetAutoSave(on); }
  void SetRunning(bool running) override { store_->SetRunning(running); }
  pyjson::ObjectPtr RecoverStartup() override { return store_->RecoverStartup(); }
  void Close() override { store_->Close(); }
  std::shared_ptr<project::service::Service> Store() override { return store_; }

 private:
  std::shared_ptr<project::service::Service> store_;
};

// The master point rules that an opened project's master lists must pass; a passed list is
// stored in its normal form.
class MasterPointRulesImpl final : public project::gateway::MasterPoints {
 public:
  pyjson::Value Validate(std::string_view protocol, const pyjson::Value& points) const override {
    return pyjson::Value(gateway::masterpoints::Validate(protocol, points));
  }
};

}  // namespace

std::shared_ptr<const project::gateway::MasterPoints> MasterPointRules() {
  return std::make_shared<MasterPointRulesImpl>();
}

std::shared_ptr<SchemaValidator> MakeValidator(const ValidatorSettings& settings) {
  store::xsd::Config config;
  config.helper_path = settings.helper_path;
  config.schemas_dir = settings.schemas_dir;
  config.data_dir = settings.data_dir;
  return std::make_shared<XsdValidator>(std::make_shared<store::xsd::Validator>(config));
}

std::shared_ptr<ProjectService> MakeProjects(const ProjectSettings& settings) {
  project::service::Config config;
  config.data_dir = settings.data_dir;
  std::shared_ptr<scl::SchemaValidator> validator;
  if (auto* xsd = dynamic_cast<XsdValidator*>(settings.validator.get())) {
    validator = xsd->validator();
  }
  config.importer = std::make_shared<scl::Importer>(std::move(validator));
  config.on_change = [cb = settings.on_change](int64_t revision,
                                               const project::service::ChangeSource& source) {
    if (cb) cb(revision, source ? *source : pyjson::Value(nullptr));
  };
  config.on_snapshot_error = settings.on_snapshot_error;
  config.on_autosave_change = settings.on_autosave_change;
  config.model_cache =
      std::make_shared<store::modelcache::Cache>(settings.data_dir + "/cache/models");
  config.diagrams = std::make_shared<project::service::DiagramCheck>();
  config.master_points = MasterPointRules();
  project::service::persist::UseAutosave(config);
  return std::make_shared<StoreAdapter>(project::service::Service::New(std::move(config)));
}

JournalNotice QuarantineJournal(const std::string& data_dir, std::exception_ptr fold_error) {
  std::string details;
  try {
    std::rethrow_exception(fold_error);
  } catch (const std::exception& e) {
    details = e.what();
  } catch (...) {
  }
  store::recovery::JournalNotice notice = store::recovery::QuarantineJournal(data_dir, details);
  return [notice](pyjson::ObjectPtr outcome) { return notice.Apply(std::move(outcome)); };
}

}  // namespace app
