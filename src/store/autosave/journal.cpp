#include "store/autosave/journal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "store/archive/decode.h"

namespace store::autosave {
namespace {

using pyjson::Object;
using pyjson::Value;

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

std::string HeaderLine(std::string_view digest) {
  auto h = pyjson::NewObject();
  h->Set("journal", 1).Set("base", digest);
  return pyjson::Compact(Value(h)) + "\n";
}

// An object whose values are all texts.
bool TextsOnly(const Value* v) {
  const Object* o = v ? v->GetObject() : nullptr;
  if (o == nullptr) return false;
  for (const auto& e : o->entries()) {
    if (!e.value.IsString()) return false;
  }
  return true;
}

// Whether two values are the same without making their texts: the same object, the same list,
// equal scalars of one kind. Floats are never identical here (their texts decide).
bool Identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case pyjson::Kind::kObject:
      return a.AsObject() == b.AsObject();
    case pyjson::Kind::kList:
      return a.AsList() == b.AsList() ||
             (a.AsList() && b.AsList() && a.AsList()->empty() && b.AsList()->empty());
    case pyjson::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case pyjson::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case pyjson::Kind::kString:
      return pyjson::SameString(a, b);
    case pyjson::Kind::kBigInt:
      return a.AsBigInt() == b.AsBigInt();
    default:
      return false;
  }
}

// Whether every name the two tables share has the same text in both. The "scl" change names
// sources and carries only new names' texts, so a text changed under a kept name must travel
// in "set" instead. Source names are digests of their texts, so this holds in practice; the
// check runs only when the table is a new object.
bool SameTextsUnderSameNames(const Object& before, const Object& after) {
  for (const auto& e : after.entries()) {
    const Value* old = before.Find(e.key);
    if (old != nullptr && old->AsString() != e.value.AsString()) return false;
  }
  return true;
}

// The "scl" change between two source tables, or null when the names and their order agree.
pyjson::ObjectPtr TableChange(const Object& before, const Object& after) {
  bool same = before.Len() == after.Len();
  for (size_t i = 0; same && i < after.Len(); ++i) {
    same = before.entries()[i].key == after.entries()[i].key;
  }
  if (same) return nullptr;
  auto order = pyjson::NewList();
  auto add = pyjson::NewObject();
  for (const auto& e : after.entries()) {
    order->push_back(e.key);
    if (!before.Has(e.key)) add->Set(e.key, e.value);
  }
  auto change = pyjson::NewObject();
  change->Set("order", order).Set("add", add);
  return change;
}

}  // namespace

JournalPendingError::JournalPendingError()
    : JournalError("an autosave journal from an earlier run must be folded first") {}

std::string Digest(std::string_view bytes) { return fileio::Sha256Hex(bytes); }

AutosaveFile ReadAutosave(const std::string& data_dir) {
  AutosaveFile f;
  f.bytes = fileio::ReadIfExists(Join(data_dir, kAutosaveFile));
  if (f.bytes) f.digest = Digest(*f.bytes);
  return f;
}

void WriteAutosave(const std::string& data_dir, std::string_view archive) {
  fileio::ReplaceSynced(Join(data_dir, kAutosaveFile), Join(data_dir, kAutosaveTmp), archive);
}

Journal::Journal(std::string data_dir, std::shared_ptr<archive::Encoder> encoder)
    : data_dir_(std::move(data_dir)),
      path_(Join(data_dir_, kJournalFile)),
      enc_(encoder ? std::move(encoder) : std::make_shared<archive::Encoder>()) {}

Journal::~Journal() = default;

std::shared_ptr<Journal> Journal::Open(const std::string& data_dir,
                                       std::shared_ptr<archive::Encoder> encoder) {
  const std::string path = Join(data_dir, kJournalFile);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw JournalPendingError();
  if (errno != ENOENT) {
    throw std::filesystem::filesystem_error("lstat", path,
                                            std::error_code(errno, std::system_category()));
  }
  return std::shared_ptr<Journal>(new Journal(data_dir, std::move(encoder)));
}

std::string Journal::ChangeLine(uint64_t rev, const Object& previous, const Object& document) {
  auto head = pyjson::NewObject();
  auto keys = pyjson::NewList();
  keys->reserve(document.Len());
  for (const auto& e : document.entries()) keys->push_back(e.key);
  head->Set("rev", rev).Set("keys", keys);
  std::string line = pyjson::Compact(Value(head));
  line.pop_back();
  line += ",\"set\":{";
  pyjson::ObjectPtr table_change;
  bool first = true;
  for (const auto& e : document.entries()) {
    const Value* before = previous.Find(e.key);
    if (before != nullptr && Identical(*before, e.value)) continue;
    if (e.key == "scl_sources" && TextsOnly(before) && TextsOnly(&e.value) &&
        SameTextsUnderSameNames(*before->GetObject(), *e.value.GetObject())) {
      table_change = TableChange(*before->GetObject(), *e.value.GetObject());
      continue;
    }
    std::string text = enc_->Dumps(e.value);
    if (before != nullptr && enc_->Dumps(*before) == text) continue;
    if (!first) line += ',';
    first = false;
    pyjson::AppendString(line, e.key);
    line += ':';
    line += text;
  }
  line += '}';
  if (table_change) {
    line += ",\"scl\":";
    line += pyjson::Compact(Value(table_change));
  }
  line += "}\n";
  return line;
}

void Journal::Append(const std::string& lines) {
  if (!file_.IsOpen()) {
    // A new journal file appears whole or not at all, so that a crash while it starts never
    // leaves an empty file in place of a journal that still held records.
    const std::string tmp = path_ + ".tmp";
    fileio::ReplaceSynced(path_, tmp, lines);
    file_ = fileio::AppendFile::Open(path_);
    return;
  }
  file_.Append(lines);
}

void Journal::Commit(uint64_t rev, const pyjson::ObjectPtr& previous,
                     const pyjson::ObjectPtr& document) {
  std::lock_guard lock(mu_);
  if (rev <= last_rev_) {
    throw JournalError(fmt::format("autosave journal: commit {} after {}", rev, last_rev_));
  }
  std::string lines;
  pyjson::ObjectPtr base = previous;
  const bool starts = !file_.IsOpen();
  if (starts) {
    const AutosaveFile on_disk = ReadAutosave(data_dir_);
    if (base) {
      // The change may build on the file on disk only when that file is the previous
      // document's archive.
      std::optional<archive::Checksum> entry;
      if (on_disk.bytes) entry = archive::ProjectEntry(*on_disk.bytes);
      bool matches = false;
      if (entry) {
        try {
          matches = *entry == enc_->Sum(*base);
        } catch (...) {
          matches = false;
        }
      }
      if (!matches) base = nullptr;
    }
    lines = HeaderLine(on_disk.digest);
  }
  std::string record;
  if (base) {
    record = ChangeLine(rev, *base, *document);
  } else {
    archive::CheckFinite(Value(document));
    auto full = pyjson::NewObject();
    full->Set("rev", rev).Set("doc", document);
    record = pyjson::Compact(Value(full)) + "\n";
  }
  if (starts) records_.clear();
  Append(lines + record);
  last_rev_ = rev;
  records_.push_back({rev, std::move(record)});
}

void Journal::MarkSnapshot(uint64_t rev, std::string_view digest) {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) return;
  auto mark = pyjson::NewObject();
  mark->Set("snap", rev).Set("sha256", digest);
  file_.Append(pyjson::Compact(Value(mark)) + "\n");
}

void Journal::Snapshotted(uint64_t rev, std::string_view digest) {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) return;
  std::string text = HeaderLine(digest);
  std::vector<Line> kept;
  for (const Line& l : records_) {
    if (l.rev > rev) {
      text += l.data;
      kept.push_back(l);
    }
  }
  const std::string tmp = path_ + ".tmp";
  fileio::WriteSynced(tmp, text);
  file_.Close();
  fileio::RenameSynced(tmp, path_);
  file_ = fileio::AppendFile::Open(path_);
  records_ = std::move(kept);
}

void Journal::Close() {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) return;
  file_.Close();
  if (records_.empty()) fileio::Remove(path_);
}

}  // namespace store::autosave
