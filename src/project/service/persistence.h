// The persistence parts that the project service hands every commit to: the archive encoder
// that checks and encodes a stored form, the autosave journal that records the change between
// two stored forms, and the background writer of the autosave file. The service sees them only
// through these interfaces; the shell wires the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "pyjson/value.h"

namespace project::service {

// Prepares and encodes archives of stored forms. Shared by the service, the journal and the
// snapshot writer; it may memoise by object identity, so a form handed to it is never changed.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Checks that the stored form can be saved (the save limit among others); throws otherwise.
  virtual void Prepare(const pyjson::ObjectPtr& compact) = 0;
  // The complete archive of the stored form; throws on failure.
  virtual std::string Encode(const pyjson::ObjectPtr& compact) = 0;
  // Prepare, and also compress into the memo, so that the next Encode is quick.
  virtual void Warm(const pyjson::ObjectPtr& compact) { Prepare(compact); }
};

// The open autosave journal.
class Journal {
 public:
  virtual ~Journal() = default;
  // Records the change from old_form to new_form under seq (strictly growing) and syncs it
  // before returning; throws on failure.
  virtual void Append(const pyjson::ObjectPtr& old_form, const pyjson::ObjectPtr& new_form,
                      uint64_t seq) = 0;
};

// Writes the autosave file in the background, at most once per interval. A write that failed is
// tried again by itself a few seconds later; the error callback the writer is started with runs
// after each failed write, and with a null error after the first write that succeeds after one.
class SnapshotWriter {
 public:
  virtual ~SnapshotWriter() = default;
  virtual void SetInterval(std::chrono::milliseconds interval) = 0;
  // Asks for the stored form to be written under seq (strictly growing); never blocks on disk.
  virtual void Request(const pyjson::ObjectPtr& compact, uint64_t seq) = 0;
  // Waits until every requested snapshot is written; throws the latest write's failure.
  virtual void Flush() = 0;
  // Flushes, stops the writer and closes the journal; throws the first failure. Requests made
  // afterwards are ignored.
  virtual void Close() = 0;
  // The failure of the most recent write that ended; null when it succeeded or none ended.
  virtual std::exception_ptr LastError() { return nullptr; }
};

}  // namespace project::service
