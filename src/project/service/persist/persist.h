// The project service's persistence parts over the store's own: the archive encoder, the
// autosave journal of the data folder and the background writer of the autosave file.
#pragma once

#include <memory>

#include "base/clock.h"
#include "project/service/service.h"
#include "store/archive/encoder.h"

namespace project::service::persist {

// Fills config's encoder, open_journal and start_snapshots with the store's parts: one archive
// encoder (stamping archives with clock, the system clock when null) shared by the service,
// the journal and the snapshot writer.
void UseAutosave(Config& config, const base::Clock* clock = nullptr);

// The service's encoder interface over an archive encoder; the same archive encoder is what
// the journal and the snapshot writer are given.
class ArchiveEncoder final : public Encoder {
 public:
  explicit ArchiveEncoder(std::shared_ptr<store::archive::Encoder> encoder)
      : encoder_(std::move(encoder)) {}
  void Prepare(const pyjson::ObjectPtr& compact) override { encoder_->Sum(*compact); }
  std::string Encode(const pyjson::ObjectPtr& compact) override {
    return encoder_->Encode(*compact);
  }
  void Warm(const pyjson::ObjectPtr& compact) override { encoder_->Warm(*compact); }
  const std::shared_ptr<store::archive::Encoder>& archive() const { return encoder_; }

 private:
  std::shared_ptr<store::archive::Encoder> encoder_;
};

}  // namespace project::service::persist
