#include "store/autosave/journal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "store/archive/decode.h"

namespace store::autosave {
namespace {

using pyjson::List;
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

// A list whose items are not made yet (an imported signal table, say): compared and written
// only as a whole, so that a record never makes its items.
bool Unmade(const Value& v) { return v.LazyListOf() != nullptr; }

// Whether two values are the same without making their texts: the same object, the same list,
// equal scalars of one kind. Floats are never identical here (their texts decide).
bool Identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case pyjson::Kind::kObject:
      return a.AsObject() == b.AsObject();
    case pyjson::Kind::kList:
      if (Unmade(a) || Unmade(b)) return a.LazyListOf() == b.LazyListOf();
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

// The change of one value into the next, written as a member patch (the fold's ApplyMember
// reads it back):
//   {"=": V}                                 the new value whole (in the spaced form of Dumps)
//   {"{}": {"put": {k: P}, "del": [keys]}}   an object without the deleted members, each put
//                                            member's patch applied in its place, new members
//                                            appended in the order of "put"
//   {"[]": [piece, ...]}                     a list made of pieces: [from, count] for a run of
//                                            the previous list's items, {"at": i, "p": P} for
//                                            its item i patched, {"=": V} for a new item
// A value is patched only where the patch keeps some of the previous value: an object keeps or
// patches at least one member, a list keeps or patches at least half its items. A patch thus costs
// the members that changed, the names on the way to them and a few bytes per kept run, never the
// kept ones.
class MemberDiff {
 public:
  enum class Change { kSame, kPatch, kWhole };

  explicit MemberDiff(archive::Encoder& enc) : enc_(enc) {}

  // Appends the patch to out when the value changed and a patch pays; else out is unchanged.
  Change Diff(const Value& before, const Value& after, std::string& out) {
    if (Identical(before, after)) return Change::kSame;
    if (before.kind() != after.kind()) return Change::kWhole;
    const size_t mark = out.size();
    Change how = Change::kWhole;
    switch (after.kind()) {
      case pyjson::Kind::kObject:
        how = Objects(*before.AsObject(), *after.AsObject(), out);
        break;
      case pyjson::Kind::kList:
        if (Unmade(before) || Unmade(after)) return Change::kWhole;
        how = Lists(*before.AsList(), *after.AsList(), out);
        break;
      case pyjson::Kind::kFloat:
        return enc_.Dumps(before) == enc_.Dumps(after) ? Change::kSame : Change::kWhole;
      default:
        return Change::kWhole;
    }
    // A small value is written whole where that is no longer than its patch.
    if (how == Change::kPatch && WithinBytes(after, out.size() - mark)) {
      out.resize(mark);
      return Change::kWhole;
    }
    return how;
  }

  void Whole(const Value& v, std::string& out) {
    out += "{\"=\":";
    out += enc_.Dumps(v);
    out += '}';
  }

 private:
  Change Objects(const Object& a, const Object& b, std::string& out) {
    const size_t mark = out.size();
    std::string del;
    out += "{\"{}\":{\"put\":{";
    const auto& old = a.entries();
    size_t i = 0, kept = 0, put = 0, patched = 0;
    bool appended = false;
    auto put_key = [&](const std::string& key) {
      if (put++ > 0) out += ',';
      pyjson::AppendString(out, key);
      out += ':';
    };
    auto whole = [&] {
      out.resize(mark);
      return Change::kWhole;
    };
    for (const auto& e : b.entries()) {
      // The previous members before this one that the next object no longer has.
      while (i < old.size() && old[i].key != e.key && !b.Has(old[i].key)) {
        if (!del.empty()) del += ',';
        pyjson::AppendString(del, old[i++].key);
      }
      if (i < old.size() && old[i].key == e.key) {
        if (appended) return whole();  // a kept member after a new one: another order
        const size_t at = out.size();
        put_key(e.key);
        switch (Diff(old[i].value, e.value, out)) {
          case Change::kSame:
            out.resize(at);
            --put;
            ++kept;
            break;
          case Change::kWhole:
            Whole(e.value, out);
            break;
          case Change::kPatch:
            ++patched;
            break;
        }
        ++i;
        continue;
      }
      if (a.Has(e.key)) return whole();  // a member moved
      appended = true;
      put_key(e.key);
      Whole(e.value, out);
    }
    for (; i < old.size(); ++i) {
      if (b.Has(old[i].key)) return whole();
      if (!del.empty()) del += ',';
      pyjson::AppendString(del, old[i].key);
    }
    if (put == 0 && del.empty()) {
      out.resize(mark);
      return Change::kSame;
    }
    if (kept == 0 && patched == 0) return whole();
    out += "},\"del\":[";
    out += del;
    out += "]}}";
    return Change::kPatch;
  }

  Change Lists(const List& a, const List& b, std::string& out) {
    const size_t mark = out.size();
    out += "{\"[]\":[";
    size_t pieces = 0, kept = 0;
    size_t run_from = 0, run_count = 0;
    auto piece = [&] {
      if (pieces++ > 0) out += ',';
    };
    auto flush = [&] {
      if (run_count == 0) return;
      piece();
      out += fmt::format("[{},{}]", run_from, run_count);
      run_count = 0;
    };
    auto keep = [&](size_t from) {
      if (run_count > 0 && run_from + run_count != from) flush();
      if (run_count == 0) run_from = from;
      ++run_count;
      ++kept;
    };
    // The previous list's containers by identity, made at the first item that is not in place.
    std::unordered_map<const void*, size_t> where;
    bool indexed = false;
    auto find = [&](const Value& v) -> std::optional<size_t> {
      const void* id = Container(v);
      if (id == nullptr) return std::nullopt;
      if (!indexed) {
        indexed = true;
        for (size_t k = 0; k < a.size(); ++k) {
          if (const void* p = Container(a[k])) where.emplace(p, k);
        }
      }
      auto it = where.find(id);
      if (it == where.end()) return std::nullopt;
      return it->second;
    };
    size_t pos = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      const Value& v = b[j];
      if (pos < a.size() && Identical(a[pos], v)) {
        keep(pos++);
        continue;
      }
      // An item replaced in place (the lists agree again right after it) is compared with the
      // one it replaced; only an item out of place is looked for elsewhere.
      const bool in_place =
          pos < a.size() &&
          (j + 1 == b.size() ? pos + 1 == a.size()
                             : pos + 1 < a.size() && Identical(a[pos + 1], b[j + 1]));
      if (const auto k = in_place ? std::nullopt : find(v)) {
        keep(*k);
        pos = *k + 1;
        continue;
      }
      if (pos < a.size()) {
        std::string patch;
        switch (Diff(a[pos], v, patch)) {
          case Change::kSame:
            keep(pos++);
            continue;
          case Change::kPatch:
            flush();
            piece();
            out += fmt::format("{{\"at\":{},\"p\":", pos);
            out += patch;
            out += '}';
            ++pos;
            ++kept;  // the item keeps some of itself
            continue;
          case Change::kWhole:
            ++pos;
            break;
        }
      }
      flush();
      piece();
      Whole(v, out);
    }
    if (run_count == kept && b.size() == a.size() && pieces == 0 &&
        (run_count == 0 || (run_from == 0 && run_count == a.size()))) {
      out.resize(mark);
      return Change::kSame;
    }
    if (kept == 0 || kept * 2 < b.size()) {
      out.resize(mark);
      return Change::kWhole;
    }
    flush();
    out += "]}";
    return Change::kPatch;
  }

  // Whether the value's text comes to at most `limit` bytes, told from its parts without making
  // it and without reading more of it than that (texts without their escapes, numbers other
  // than integers as 24 bytes).
  static bool WithinBytes(const Value& v, size_t limit) {
    size_t left = limit;
    return Fits(v, left);
  }
  static bool Take(size_t n, size_t& left) {
    if (n > left) return false;
    left -= n;
    return true;
  }
  static bool Fits(const Value& v, size_t& left) {
    if (Unmade(v)) return Take(2 + 3 * v.LazyListOf()->Size(), left);
    switch (v.kind()) {
      case pyjson::Kind::kObject:
        if (!Take(2, left)) return false;
        for (const auto& e : v.AsObject()->entries()) {
          if (!Take(e.key.size() + 6, left) || !Fits(e.value, left)) return false;
        }
        return true;
      case pyjson::Kind::kList:
        if (!Take(2, left)) return false;
        for (const Value& item : *v.AsList()) {
          if (!Take(2, left) || !Fits(item, left)) return false;
        }
        return true;
      case pyjson::Kind::kString:
        return Take(v.GetString()->size() + 2, left);
      case pyjson::Kind::kNull:
      case pyjson::Kind::kBool:
        return Take(5, left);
      case pyjson::Kind::kInt:
        return Take(fmt::formatted_size("{}", v.AsInt()), left);
      default:
        return Take(24, left);
    }
  }

  // The identity of a made list or an object, else null.
  static const void* Container(const Value& v) {
    if (const Object* o = v.GetObject()) return o;
    if (v.kind() == pyjson::Kind::kList && !Unmade(v)) return v.AsList().get();
    return nullptr;
  }

  archive::Encoder& enc_;
};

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
  // Each changed key as its whole text ("set") and, for a section that kept some of its
  // members, as a member patch. A record with a patch is a member record: it carries every
  // changed key in "members" and has no "set", so that a reader that does not know patches
  // refuses it instead of keeping the old section.
  struct Changed {
    const std::string* key;
    std::string whole;  // the value's text, or empty when `patch` holds its patch
    std::string patch;
  };
  std::vector<Changed> changed;
  bool patched = false;
  MemberDiff diff(*enc_);
  pyjson::ObjectPtr table_change;
  for (const auto& e : document.entries()) {
    const Value* before = previous.Find(e.key);
    if (before != nullptr && Identical(*before, e.value)) continue;
    if (e.key == "scl_sources" && TextsOnly(before) && TextsOnly(&e.value) &&
        SameTextsUnderSameNames(*before->GetObject(), *e.value.GetObject())) {
      table_change = TableChange(*before->GetObject(), *e.value.GetObject());
      continue;
    }
    Changed c{&e.key, {}, {}};
    if (before != nullptr) {
      const MemberDiff::Change how = diff.Diff(*before, e.value, c.patch);
      if (how == MemberDiff::Change::kSame) continue;
      if (how == MemberDiff::Change::kPatch) {
        patched = true;
        changed.push_back(std::move(c));
        continue;
      }
    }
    c.whole = enc_->Dumps(e.value);
    if (before != nullptr && enc_->Dumps(*before) == c.whole) continue;
    changed.push_back(std::move(c));
  }
  line += patched ? ",\"members\":{" : ",\"set\":{";
  bool first = true;
  for (Changed& c : changed) {
    if (!first) line += ',';
    first = false;
    pyjson::AppendString(line, *c.key);
    line += ':';
    if (!c.patch.empty()) {
      line += c.patch;
    } else if (patched) {
      line += "{\"=\":";
      line += c.whole;
      line += '}';
    } else {
      line += c.whole;
    }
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
