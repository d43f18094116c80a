// The change journal: one append-only file of JSON lines, one record per change item and
// attempt ("applied", "removed", "failed", "skipped", "requested"), folded into the changes
// still in force. Also the reading of helper result files, their journaling, and the late
// results of helper runs that nobody was waiting for any more.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pyjson/value.h"

namespace netcfg {

inline constexpr char kNoHelperResult[] =
    "The network helper finished without a result; nothing was recorded as changed";

// One journal file. Appends and reads of one object are serialised; other processes append
// whole lines with one write each.
class Journal {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // The file is read and written only as a plain file of `owner` (-1: this process's user)
  // with a single name, opened without following a link; anything else is refused with a
  // std::runtime_error, untouched. A file this process makes is given to `owner`.
  Journal(std::string path, Now now, long owner = -1);
  // <data>/network/journal.jsonl on the system clock.
  static std::string PathIn(const std::string& data_dir);

  const std::string& Path() const { return path_; }
  uid_t Owner() const { return owner_; }
  // Told of a torn last line that was skipped (a crash in the middle of an append).
  std::function<void(const std::string&)> log;

  // Writes one record and gives it. Throws apperr kind 1 "Unknown journal event" (nothing
  // written), pyjson::Error for an item that cannot be encoded, std::system_error for the file.
  // The folder is made 0700 and the file 0600 (they may be made by an elevated process for the
  // user). A file that does not end in a line end gets a bare LF first, so a torn line stays
  // alone and recognisably torn.
  pyjson::ObjectPtr Append(const std::string& event, pyjson::ObjectPtr item,
                           const std::string& fingerprint, const pyjson::Value& result);
  // Several records with one write and one sync, in order; nothing is written when one of them
  // would be refused.
  struct Entry {
    std::string event;
    pyjson::ObjectPtr item;
    std::string fingerprint;
    pyjson::Value result;
  };
  std::vector<pyjson::ObjectPtr> AppendAll(const std::vector<Entry>& entries);
  // The records in file order; a missing file has none. Throws apperr kind 1 for invalid
  // UTF-8, a record line (ended by CR LF) that is no JSON, or one that is no object. A line
  // without CR LF that does not decode is what a crash left mid-append: skipped and logged.
  std::vector<pyjson::ObjectPtr> Records() const;
  // The records of the whole lines after byte `offset` (0: the whole file), which then moves
  // past them; a last line still without its line end is left for a later read. Throws as
  // Records does, and std::system_error for a file that cannot be read.
  std::vector<pyjson::ObjectPtr> RecordsFrom(int64_t& offset) const;
  // RecordsFrom for a fold that needs little of each record: every record is handed to `pick`
  // as soon as it is decoded (side by side in large reads, so `pick` must be safe to call from
  // several threads, and must not throw) and dropped there; what `pick` gives comes back in
  // file order. Reads and throws as RecordsFrom.
  template <class T>
  std::vector<T> PickedFrom(int64_t& offset,
                            const std::function<T(pyjson::ObjectPtr)>& pick) const;
  // The items still in force: "applied" sets an item's key, "removed" drops it; items that are
  // not owned are ignored.
  std::vector<pyjson::ObjectPtr> Outstanding() const;
  std::vector<pyjson::ObjectPtr> Leftovers(
      const std::function<bool(const pyjson::Object&)>& filter) const;

 private:
  // Where the decoding of a text puts its records. `lines` is told the number of lines first;
  // `keep` is given the record of a plain line, side by side for different lines; once the
  // whole text is known to be good, the calling thread is given them in file order: `kept` for
  // a line that went to `keep`, `give` for a record that did not.
  struct Sink {
    std::function<void(size_t lines)> lines;
    std::function<void(size_t line, pyjson::ObjectPtr record)> keep;
    std::function<void(size_t line)> kept;
    std::function<void(pyjson::ObjectPtr record)> give;
  };
  void Parse(std::string_view bytes, const Sink& sink) const;
  std::vector<pyjson::ObjectPtr> Parse(std::string_view bytes) const;
  // The whole lines after byte `offset`.
  std::string WholeLinesFrom(int64_t offset) const;

  template <class T>
  static Sink PickInto(std::vector<T>& out, std::vector<std::optional<T>>& kept,
                       const std::function<T(pyjson::ObjectPtr)>& pick) {
    Sink sink;
    sink.lines = [&out, &kept](size_t n) {
      kept.resize(n);
      out.reserve(n);
    };
    sink.keep = [&kept, &pick](size_t line, pyjson::ObjectPtr r) {
      kept[line].emplace(pick(std::move(r)));
    };
    sink.kept = [&out, &kept](size_t line) { out.push_back(std::move(*kept[line])); };
    sink.give = [&out, &pick](pyjson::ObjectPtr r) { out.push_back(pick(std::move(r))); };
    return sink;
  }

  std::string path_;
  Now now_;
  uid_t owner_;
  mutable std::mutex mu_;
};

template <class T>
std::vector<T> Journal::PickedFrom(int64_t& offset,
                                  const std::function<T(pyjson::ObjectPtr)>& pick) const {
  const std::string bytes = WholeLinesFrom(offset);
  std::vector<T> out;
  std::vector<std::optional<T>> kept;
  Parse(bytes, PickInto(out, kept, pick));
  offset += static_cast<int64_t>(bytes.size());
  return out;
}

// The result entries of a helper result file by item key, read only as a plain file of `owner`
// (-1: this process's user) with a single name, as the journal is. Throws apperr: coded
// "validation" kNoHelperResult for a missing file, "The network helper refused the request:
// <reason>" for a refusal; kind 1 for text that is no JSON object; kind 2 for a missing
// "results" or "key"; std::runtime_error for a file that is not the owner's.
std::map<std::string, pyjson::ObjectPtr> ReadHelperResult(const std::string& path, long owner = -1);

// Journals one record per item ("applied"/"removed" when its result is ok, else "failed",
// "No result" when the helper gave none for its key) and gives the results, each with its
// item's "description".
pyjson::ListPtr JournalResults(Journal& journal, const std::string& action,
                               const std::vector<pyjson::ObjectPtr>& items,
                               const std::string& fingerprint,
                               const std::map<std::string, pyjson::ObjectPtr>& results);

// Marks a helper run as waited for (its results are journaled by the waiter) or not.
void WaitFor(const std::string& request_path, bool waiting);
// The empty "<request>.journaled" file that says a run's results are in the journal.
std::string JournaledMark(const std::string& request_path);
void MarkJournaled(const std::string& request_path);

// Journals the result files in the requests folder whose runs nobody journaled: unmarked,
// not waited for, not looked at before by this process, of an "apply" or "remove" request
// that matches its file name. Throws only for a journal that cannot be read or written.
void CatchUp(Journal& journal, const std::string& requests_dir);

namespace detail {
// Forgets which result files this process has looked at (a restart, for tests).
void ForgetSeenResults();
}  // namespace detail

}  // namespace netcfg
