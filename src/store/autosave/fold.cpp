#include "store/autosave/fold.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "store/archive/decode.h"
#include "store/autosave/journal.h"
#include "store/fileio/fileio.h"

namespace store::autosave {
namespace {

using pyjson::List;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

struct ParsedRecord {
  uint64_t rev;
  ObjectPtr record;
};

struct ParsedJournal {
  std::string base;
  bool has_base = false;
  std::unordered_map<std::string, uint64_t> snaps;
  std::vector<ParsedRecord> records;
  size_t good_length = 0;  // the bytes before a damaged last line
};

// A failure of apply: "autosave journal refers to data ..." or a rebuilt table's failure.
class ApplyError : public std::runtime_error {
 public:
  ApplyError() : std::runtime_error(kJournalMissingData) {}
};

using KnownTexts = std::unordered_map<std::string, std::string>;

std::optional<uint64_t> Revision(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr || !v->IsInt() || v->AsInt() < 0) return std::nullopt;
  return static_cast<uint64_t>(v->AsInt());
}

// Whether a good line was taken into the journal read so far.
bool Add(ParsedJournal& j, size_t index, const Object& o, const ObjectPtr& ptr) {
  if (index == 0) {
    const Value* base = o.Find("base");
    if (base == nullptr || !base->IsString()) return false;
    j.base = base->AsString();
    j.has_base = true;
    return true;
  }
  if (const Value* sha = o.Find("sha256")) {
    const auto rev = Revision(o, "snap");
    if (!sha->IsString() || !rev) return false;
    uint64_t& noted = j.snaps[sha->AsString()];
    if (*rev > noted) noted = *rev;
    return true;
  }
  const auto rev = Revision(o, "rev");
  if (!rev) return false;
  j.records.push_back({*rev, ptr});
  return true;
}

ParsedJournal ParseJournal(std::string_view bytes) {
  ParsedJournal j;
  size_t start = 0;
  for (size_t index = 0; start < bytes.size(); ++index) {
    size_t end = bytes.find('\n', start);
    const bool last = end == std::string_view::npos || end + 1 == bytes.size();
    if (end == std::string_view::npos) end = bytes.size();
    bool good = false;
    try {
      const Value v = pyjson::Decode(bytes.substr(start, end - start));
      if (const Object* o = v.GetObject()) good = Add(j, index, *o, v.AsObject());
    } catch (const pyjson::Error&) {
      good = false;
    }
    if (!good) {
      if (last) {
        j.good_length = start;
        return j;
      }
      throw CannotFoldError(
          fmt::format("autosave journal line {} is damaged; the journal and the autosave were kept",
                      index + 1));
    }
    start = end + 1;
  }
  j.good_length = bytes.size();
  return j;
}

void AddTable(KnownTexts& known, const Object& table) {
  for (const auto& e : table.entries()) {
    if (const std::string* s = e.value.GetString()) known[e.key] = *s;
  }
}

void AddTexts(KnownTexts& known, const Object& doc) {
  if (const Value* t = doc.Find("scl_sources"); t != nullptr && t->IsObject()) {
    AddTable(known, *t->GetObject());
  }
}

std::string NameOf(const Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : std::string();
}

ObjectPtr RebuildTable(const Value& scl, KnownTexts& known) {
  const Object* change = scl.GetObject();
  if (change == nullptr) throw ApplyError();
  if (const Value* add = change->Find("add"); add != nullptr && add->IsObject()) {
    AddTable(known, *add->GetObject());
  }
  auto table = pyjson::NewObject();
  const Value* order = change->Find("order");
  if (order == nullptr || !order->IsList()) return table;
  for (const Value& name_value : *order->GetList()) {
    const std::string name = NameOf(name_value);
    auto it = known.find(name);
    if (it == known.end()) throw ApplyError();
    table->Set(name, it->second);
  }
  return table;
}

// The value a member patch (see the journal's MemberDiff) makes of `before` (null when the
// member is new). Throws ApplyError for a patch that does not fit the value it builds on.
Value ApplyMember(const Value* before, const Value& patch) {
  const Object* p = patch.GetObject();
  if (p == nullptr || p->Len() != 1) throw ApplyError();
  const auto& [how, what] = p->entries()[0];
  if (how == "=") return what;
  if (before == nullptr) throw ApplyError();
  if (how == "{}") {
    const Object* base = before->GetObject();
    const Object* change = what.GetObject();
    const Value* put = change ? change->Find("put") : nullptr;
    const Value* del = change ? change->Find("del") : nullptr;
    if (base == nullptr || put == nullptr || !put->IsObject() || del == nullptr || !del->IsList()) {
      throw ApplyError();
    }
    std::unordered_set<std::string> gone;
    for (const Value& key : *del->AsList()) {
      if (!key.IsString() || !base->Has(key.AsString())) throw ApplyError();
      gone.insert(key.AsString());
    }
    std::vector<Object::Entry> entries;
    entries.reserve(base->Len() + put->AsObject()->Len());
    for (const auto& e : base->entries()) {
      if (!gone.contains(e.key)) entries.push_back(e);
    }
    auto next = Object::FromEntries(std::move(entries));
    for (const auto& e : put->AsObject()->entries()) {
      if (gone.contains(e.key)) throw ApplyError();
      Value* kept = next->Find(e.key);
      if (kept != nullptr) {
        *kept = ApplyMember(kept, e.value);
      } else {
        next->Set(e.key, ApplyMember(nullptr, e.value));
      }
    }
    return next;
  }
  if (how == "[]") {
    const List* pieces = what.GetList();
    if (before->kind() != pyjson::Kind::kList || pieces == nullptr) throw ApplyError();
    const List& base = *before->AsList();
    auto next = pyjson::NewList();
    for (const Value& piece : *pieces) {
      if (const List* run = piece.GetList()) {
        if (run->size() != 2 || !(*run)[0].IsInt() || !(*run)[1].IsInt()) throw ApplyError();
        const int64_t from = (*run)[0].AsInt(), count = (*run)[1].AsInt();
        if (from < 0 || count < 0 || static_cast<uint64_t>(from) > base.size() ||
            static_cast<uint64_t>(count) > base.size() - static_cast<uint64_t>(from)) {
          throw ApplyError();
        }
        next->insert(next->end(), base.begin() + from, base.begin() + from + count);
        continue;
      }
      const Object* item = piece.GetObject();
      if (item == nullptr) throw ApplyError();
      if (const Value* at = item->Find("at")) {
        const Value* sub = item->Find("p");
        if (!at->IsInt() || at->AsInt() < 0 || static_cast<uint64_t>(at->AsInt()) >= base.size() ||
            sub == nullptr) {
          throw ApplyError();
        }
        next->push_back(ApplyMember(&base[static_cast<size_t>(at->AsInt())], *sub));
        continue;
      }
      next->push_back(ApplyMember(nullptr, piece));
    }
    return next;
  }
  throw ApplyError();
}

ObjectPtr Apply(const ObjectPtr& doc, const Object& record, KnownTexts& known) {
  if (const Value* full = record.Find("doc")) {
    if (!full->IsObject()) throw ApplyError();
    AddTexts(known, *full->GetObject());
    return full->AsObject();
  }
  // A change record gives changed keys whole in "set"; a member record gives them in "members",
  // each as a member patch of the previous value.
  const Value* keys = record.Find("keys");
  const Value* members = record.Find("members");
  const Value* set = members ? nullptr : record.Find("set");
  const Value* changes = members ? members : set;
  if (!doc || keys == nullptr || !keys->IsList() || changes == nullptr || !changes->IsObject()) {
    throw ApplyError();
  }
  const Value* scl = record.Find("scl");
  auto next = pyjson::NewObjectSize(keys->GetList()->size());
  for (const Value& key_value : *keys->GetList()) {
    const std::string name = NameOf(key_value);
    const Value* old = doc->Find(name);
    if (const Value* v = changes->GetObject()->Find(name)) {
      next->Set(name, members ? ApplyMember(old, *v) : *v);
    } else if (name == "scl_sources" && scl != nullptr) {
      next->Set(name, RebuildTable(*scl, known));
    } else if (old != nullptr) {
      next->Set(name, *old);
    } else {
      throw ApplyError();
    }
  }
  AddTexts(known, *next);
  return next;
}

}  // namespace

NotOwnError::NotOwnError()
    : CannotFoldError(
          "autosave journal does not belong to autosave.trevalinor; both files were kept") {}

int64_t Fold(const std::string& data_dir, std::shared_ptr<archive::Encoder> encoder) {
  const std::string journal_path = data_dir + "/" + std::string(kJournalFile);
  const std::optional<std::string> bytes = fileio::ReadIfExists(journal_path);
  if (!bytes) return 0;
  const ParsedJournal j = ParseJournal(*bytes);
  const AutosaveFile autosave = ReadAutosave(data_dir);

  uint64_t held = 0;
  if (auto it = j.snaps.find(autosave.digest); it != j.snaps.end()) {
    held = it->second;
  } else if (j.has_base && j.base == autosave.digest) {
    held = 0;
  } else if (!j.records.empty()) {
    throw NotOwnError();
  }

  std::vector<const ParsedRecord*> todo;
  for (const ParsedRecord& r : j.records) {
    if (r.rev > held) todo.push_back(&r);
  }
  if (todo.empty()) {
    fileio::Remove(journal_path);
    return 0;
  }

  ObjectPtr doc;
  if (!todo.front()->record->Has("doc")) {
    if (!autosave.bytes) {
      throw CannotFoldError(std::string(kJournalMissingData) + " (no autosave.trevalinor)");
    }
    try {
      doc = archive::Decode(*autosave.bytes);
    } catch (const std::exception& e) {
      throw CannotFoldError(
          std::string("autosave journal cannot be folded into an unreadable autosave: ") +
          e.what());
    }
  }
  KnownTexts known;
  if (doc) AddTexts(known, *doc);
  for (const ParsedRecord* r : todo) {
    try {
      doc = Apply(doc, *r->record, known);
    } catch (const ApplyError& e) {
      throw CannotFoldError(fmt::format("autosave journal record {}: {}", r->rev, e.what()));
    }
  }

  if (!encoder) encoder = std::make_shared<archive::Encoder>();
  std::string archive;
  try {
    archive = encoder->Encode(*doc);
  } catch (const apperr::Error& e) {
    // A journal of an earlier engine can hold a project past what this one saves (one that
    // opening could not build): it is set aside, and the autosave before it opens, rather than
    // stopping the start or writing an autosave that no start could open.
    if (e.code() != "validation") throw;
    throw CannotFoldError("autosave journal folds into a project that cannot be saved: " +
                          e.message());
  }
  const std::string tmp = data_dir + "/" + std::string(kAutosaveTmp);
  fileio::WriteSynced(tmp, archive);
  {
    // Name the new file in the journal before it replaces the old one, so that a crash after
    // the rename leaves a journal that the new file is known to hold. A damaged last line
    // (ignored above) is cut off first, so that the mark is not mistaken for a damaged line.
    fileio::AppendFile f = fileio::AppendFile::Open(journal_path);
    if (static_cast<size_t>(f.size()) > j.good_length) {
      f.Truncate(static_cast<int64_t>(j.good_length));
    }
    auto mark = pyjson::NewObject();
    uint64_t newest = 0;
    for (const ParsedRecord* r : todo) newest = std::max(newest, r->rev);
    mark->Set("snap", newest).Set("sha256", Digest(archive));
    std::string line = pyjson::Compact(Value(mark)) + "\n";
    if (j.good_length > 0 && (*bytes)[j.good_length - 1] != '\n') line.insert(0, "\n");
    f.Append(line);
    f.Close();
  }
  fileio::RenameSynced(tmp, data_dir + "/" + std::string(kAutosaveFile));
  fileio::Remove(journal_path);
  return static_cast<int64_t>(todo.size());
}

}  // namespace store::autosave
