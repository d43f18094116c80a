// Folding an autosave journal left by an earlier run into the autosave file.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "store/archive/encoder.h"

namespace store::autosave {

// A journal that cannot be folded: the start-up sets it aside instead of losing it. Its message
// is the cause's message; catching CannotFoldError is asking whether an error is
// "autosave journal cannot be folded".
class CannotFoldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "autosave journal does not belong to autosave.trevalinor; both files were kept"
class NotOwnError : public CannotFoldError {
 public:
  NotOwnError();
};

inline constexpr char kJournalMissingData[] =
    "autosave journal refers to data that is not in the autosave";

// Replays the records of "autosave.journal" that the autosave file does not hold yet, writes
// the result as the new "autosave.trevalinor" and deletes the journal. Gives the number of
// records applied; 0 without a journal. Throws CannotFoldError (or NotOwnError) for a journal
// that cannot be folded (also one whose project the encoder would not save: "autosave journal
// folds into a project that cannot be saved: <the encoder's size text>"), and the read,
// encoding or write error otherwise; on every failure
// both files keep their content. A null encoder means a new one. Nothing else may write the
// data folder meanwhile.
//
// A crash at any step leaves files that fold again: before the new autosave file replaces the
// old one its digest is marked in the journal, as the snapshot writer does.
int64_t Fold(const std::string& data_dir, std::shared_ptr<archive::Encoder> encoder = nullptr);

}  // namespace store::autosave
