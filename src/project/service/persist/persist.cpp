/*
 * Connects the service's journal and snapshot interfaces to the autosave store. UseAutosave fills
 * the config with an encoder and two factories, all built on one archive encoder. The journal must
 * be opened first, because the snapshot writer is started on the store journal inside it. Both
 * adapters mostly pass calls on, but a full disk becomes an error the user can act on, and the end
 * of a run of failures is reported as a null error.
 */
#include "project/service/persist/persist.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "apperr/error.h"
#include "store/autosave/journal.h"
#include "store/autosave/snapshot_writer.h"

namespace project::service::persist {
namespace {

// Error numbers mean ENOSPC or EDQUOT only in these two categories, so an equal value from another
// category does not count. An exhausted quota is treated like a full disk.
bool OutOfSpace(const std::error_code& code) {
  const bool os = code.category() == std::system_category() ||
                  code.category() == std::generic_category();
  return os && (code.value() == ENOSPC || code.value() == EDQUOT);
}

class AutosaveJournal final : public Journal {
 public:
  explicit AutosaveJournal(std::shared_ptr<store::autosave::Journal> journal)
      : journal_(std::move(journal)) {}
  void Append(const pyjson::ObjectPtr& old_form, const pyjson::ObjectPtr& new_form,
              uint64_t seq) override {
    try {
      // The store's journal takes the sequence number first, unlike this interface.
      journal_->Commit(seq, old_form, new_form);
    } catch (const std::system_error& e) {
      // A full disk is the user's to mend, like a failed save: say so (503) instead of
      // answering an internal error. The journal has cut itself back; nothing was changed.
      if (!OutOfSpace(e.code())) throw;
      std::string detail = e.code().message();
      // The original exception travels along as the cause, so the details are not lost behind the
      // message.
      throw apperr::RuntimeError("Trevalinor could not record the change (" + detail +
                                 "). Free some space in the data folder's drive, then make "
                                 "the change again; nothing was changed.")
          .WithCause(std::current_exception());
    }
  }
  // Lets the snapshot factory reach the store journal, so that both work on the same one.
  const std::shared_ptr<store::autosave::Journal>& journal() const { return journal_; }

 private:
  std::shared_ptr<store::autosave::Journal> journal_;
};

class AutosaveSnapshots final : public SnapshotWriter {
 public:
  AutosaveSnapshots(const std::string& data_dir, std::shared_ptr<store::archive::Encoder> encoder,
                    std::shared_ptr<store::autosave::Journal> journal,
                    std::function<void(std::exception_ptr)> on_error)
      : writer_(data_dir, std::move(encoder), std::move(journal),
                [on_error](uint64_t, std::exception_ptr error) {
                  // The callback may be empty, and calling an empty std::function would throw.
                  if (on_error) on_error(std::move(error));
                }) {
    // The end of a run of failed writes is passed on as a null error.
    writer_.SetOnRecovered([on_error](uint64_t) {
      if (on_error) on_error(nullptr);
    });
  }
  void SetInterval(std::chrono::milliseconds interval) override { writer_.SetInterval(interval); }
  void Request(const pyjson::ObjectPtr& compact, uint64_t seq) override {
    writer_.Request(seq, compact);
  }
  void Flush() override { writer_.Flush(); }
  void Close() override { writer_.Close(); }
  std::exception_ptr LastError() override { return writer_.LastError(); }

 private:
  store::autosave::SnapshotWriter writer_;
};

}  // namespace

void UseAutosave(Config& config, const base::Clock* clock) {
  // The factories capture this pointer by value, so the encoder lives on after this function
  // returns. They use it instead of the Encoder argument they are given.
  auto archive = std::make_shared<store::archive::Encoder>(clock);
  config.encoder = std::make_shared<ArchiveEncoder>(archive);
  config.open_journal = [archive](const std::string& data_dir,
                                  Encoder&) -> std::shared_ptr<Journal> {
    return std::make_shared<AutosaveJournal>(store::autosave::Journal::Open(data_dir, archive));
  };
  config.start_snapshots =
      [archive](
          const std::string& data_dir, Encoder&, Journal& journal,
          std::function<void(std::exception_ptr)> on_error) -> std::shared_ptr<SnapshotWriter> {
    // Only a journal made by the factory above carries a store journal. Any other implementation
    // is refused here, before a writer is started.
    auto* own = dynamic_cast<AutosaveJournal*>(&journal);
    if (own == nullptr) throw std::invalid_argument("snapshot writer: not the autosave journal");
    return std::make_shared<AutosaveSnapshots>(data_dir, archive, own->journal(),
                                               std::move(on_error));
  };
}

}  // namespace project::service::persist
