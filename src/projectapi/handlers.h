// Internal: the route functions of the project area and the run-state helpers they share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "httpapi/http.h"
#include "projectapi/area.h"
#include "pyjson/value.h"

namespace scl {
class SchemaValidator;
}  // namespace scl

namespace projectapi {

class Area::Handlers {
 public:
  explicit Handlers(Deps deps) : deps_(std::move(deps)) {}

  using W = httpapi::ResponseWriter;
  using R = httpapi::Request;

  // Project, history, auto-save, preference and removal routes.
  void GetProject(W& w, R& r);
  void PutDiagram(W& w, R& r);
  void SaveProject(W& w, R& r);
  void GetAutoSave(W& w, R& r);
  void PutAutoSave(W& w, R& r);
  void DownloadProject(W& w, R& r);
  void StepHistory(W& w, R& r, bool undo);
  void GetHistory(W& w, R& r);
  void NewProject(W& w, R& r);
  void CloseProject(W& w, R& r);
  void GetPreferences(W& w, R& r);
  void PutPreferences(W& w, R& r);

  // Design, diagram and data routes.
  void IEDSettings(W& w, R& r);
  void PutScenarios(W& w, R& r);
  void SubstationSources(W& w, R& r);
  void DiagramPreview(W& w, R& r);
  void FlowSources(W& w, R& r);
  void FlowGraph(W& w, R& r);
  void EdgeCSV(W& w, R& r);
  void DataClasses(W& w, R& r);
  void GooseIEDs(W& w, R& r);
  void Deadbands(W& w, R& r);
  void SetDeadbands(W& w, R& r);

  // SCL routes.
  void ValidateSCL(W& w, R& r);
  void PreviewSCL(W& w, R& r);
  void Source(W& w, R& r);
  void ExportSCL(W& w, R& r);
  void ImportSCL(W& w, R& r);
  void Template(W& w, R& r);
  void Reimport(W& w, R& r);

  // Opening archives and removing IEDs.
  void OpenProject(W& w, R& r);
  void RemovalPreview(W& w, R& r);
  void RemoveIED(W& w, R& r);
  void BulkPreview(W& w, R& r);
  void BulkRemove(W& w, R& r);

  // The refusal of an edit of the project's structure while a run is not stopped.
  void RequireStopped() const;
  // Holds the runtime's cycle lock until release() or destruction.
  class CycleGuard {
   public:
    explicit CycleGuard(std::mutex* mu) : mu_(mu) {
      if (mu_) mu_->lock();
    }
    ~CycleGuard() { Release(); }
    void Release() {
      if (mu_) mu_->unlock();
      mu_ = nullptr;
    }

   private:
    std::mutex* mu_;
  };
  std::mutex* CycleLock() const;
  void Saved() const {
    if (deps_.saved) deps_.saved();
  }

  const Deps& deps() const { return deps_; }

 private:
  void ReplaceProject(W& w, const std::string& name);
  // The schema validator of the store's importer, or null.
  scl::SchemaValidator* Validator() const;
  pyjson::ObjectPtr AutoSaveState() const;

  Deps deps_;
};

}  // namespace projectapi
