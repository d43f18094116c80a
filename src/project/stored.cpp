#include "project/stored.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/hex.h"
#include "project/pyval/pyval.h"

namespace project {
namespace {

// The live keys that the stored form does not copy from the top level.
bool SkippedTopKey(std::string_view key) {
  return key == "ieds" || key == "format" || key == "scl_sources" || key == "migration_notice";
}

ObjectPtr PickFields(const Object& ied) {
  ObjectPtr out = pyjson::NewObjectSize(std::size(kStoredFields) + 1);
  for (std::string_view key : kStoredFields) {
    if (const Value* v = ied.Find(key)) out->Set(key, *v);
  }
  return out;
}

// One distinct text of a rebuild, in the order of first use; held is the IED's `source` value
// when it is a string.
struct UsedSource {
  const std::string* digest;
  const std::string* text;
  const Value* held;
};

// The text as a shared string value: the IED's own shared text when it has one, else one copy.
Value SharedSource(const std::string& text, const Value* held) {
  if (held && held->SharedString()) return *held;
  return Value::Shared(std::make_shared<const std::string>(text));
}

// The same, taken from the process's text pool by the text's digest when another project or
// import already holds that text.
Value PooledSource(const std::string& digest, const std::string& text, const Value* held) {
  return Value::Shared(pyjson::PooledText(digest, text.size(),
                                          [&] { return SharedSource(text, held).SharedString(); }));
}

// The old full form holds each IED's text in full. IEDs of one text are given one shared text
// (equal texts found by length, then content), so the copies of the file go with the stored
// document.
ObjectPtr ShareFullFormTexts(const ObjectPtr& stored) {
  const Value* ieds_value = stored->Find("ieds");
  const List* ieds = ieds_value ? ieds_value->GetList() : nullptr;
  if (ieds == nullptr) return stored;
  std::unordered_multimap<size_t, Value> texts;
  ListPtr shared = pyjson::NewList();
  shared->reserve(ieds->size());
  for (const Value& v : *ieds) {
    const Object* ied = v.GetObject();
    const Value* source = ied ? ied->Find("source") : nullptr;
    const std::string* text = source ? source->GetString() : nullptr;
    if (text == nullptr) {
      shared->push_back(v);
      continue;
    }
    const Value* same = nullptr;
    for (auto [it, end] = texts.equal_range(text->size()); it != end && !same; ++it) {
      if (SameString(it->second, *source)) same = &it->second;
    }
    if (same == nullptr) {
      same = &texts.emplace(text->size(), PooledSource(SourceDigest(*text), *text, source))->second;
    }
    ObjectPtr out = pyjson::NewObjectSize(ied->Len());
    for (const auto& e : ied->entries()) out->Set(e.key, e.key == "source" ? *same : e.value);
    shared->push_back(Value(std::move(out)));
  }
  ObjectPtr out = pyjson::NewObjectSize(stored->Len());
  for (const auto& e : stored->entries()) {
    out->Set(e.key, e.key == "ieds" ? Value(shared) : e.value);
  }
  return out;
}

// The stored IEDs of a list; digest_of(ied object, text) gives each text's digest, which must
// stay valid until the sources are made. The distinct texts come out in order of first use.
template <typename DigestOf>
ListPtr BuildStoredIEDs(const List& ieds, DigestOf&& digest_of, std::vector<UsedSource>& used) {
  static const ObjectPtr kNoIED = pyjson::NewObject();
  ListPtr stored = pyjson::NewList();
  stored->reserve(ieds.size());
  std::unordered_set<std::string_view> seen;
  for (const Value& v : ieds) {
    const ObjectPtr& ied = v.IsObject() ? v.AsObject() : kNoIED;
    const Value* held = ied->Find("source");
    const std::string& text = Text(*ied, "source");
    const std::string& digest = digest_of(ied, text);
    if (seen.insert(digest).second) used.push_back({&digest, &text, held});
    ObjectPtr s = PickFields(*ied);
    s->Set("source_id", digest);
    stored->push_back(Value(std::move(s)));
  }
  return stored;
}

ObjectPtr MakeSources(const std::vector<UsedSource>& used) {
  ObjectPtr sources = pyjson::NewObjectSize(used.size());
  for (const auto& u : used) sources->Set(*u.digest, SharedSource(*u.text, u.held));
  return sources;
}

ObjectPtr Assemble(const Object& project, ListPtr stored, ObjectPtr sources) {
  ObjectPtr out = pyjson::NewObjectSize(project.Len() + 3);
  for (const auto& e : project.entries()) {
    if (!SkippedTopKey(e.key)) out->Set(e.key, e.value);
  }
  out->Set("format", 15).Set("ieds", Value(std::move(stored))).Set("scl_sources", Value(sources));
  return out;
}

[[noreturn]] void Refuse(std::string message) { throw apperr::New(std::move(message)); }

// Whether a stored format is one of the compact ones (2 to 15).
bool CompactFormat(const Value& format) {
  pyval::CheckHashable(format);
  for (int f = 2; f <= 15; ++f) {
    if (pyval::Equal(format, Value(f))) return true;
  }
  return false;
}

}  // namespace

std::string SourceDigest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

ObjectPtr Compact(const Object& project) {
  ListPtr ieds = ProjectIEDs(project);
  std::vector<std::string> digests;
  digests.reserve(ieds->size());
  std::vector<UsedSource> used;
  // IEDs of one file share one text: it is hashed once (a station's text runs to tens of MB).
  std::map<std::pair<const char*, size_t>, const std::string*> by_storage;
  ListPtr stored = BuildStoredIEDs(
      *ieds,
      [&](const ObjectPtr&, const std::string& text) -> const std::string& {
        const std::string*& digest = by_storage[{text.data(), text.size()}];
        if (digest == nullptr) digest = &digests.emplace_back(SourceDigest(text));
        return *digest;
      },
      used);
  return Assemble(project, std::move(stored), MakeSources(used));
}

Compactor::Compactor(DigestFunc digest) : digest_(std::move(digest)) {
  if (!digest_) digest_ = [](std::string_view text) { return SourceDigest(text); };
}

size_t Compactor::MemoSize() const {
  std::lock_guard lock(mu_);
  return digests_.size();
}

ObjectPtr Compactor::Compact(const Object& project) {
  ListPtr stored;
  ObjectPtr sources;
  StoredIEDs(ProjectIEDs(project), stored, sources);
  return Assemble(project, std::move(stored), std::move(sources));
}

void Compactor::StoredIEDs(const ListPtr& ieds, ListPtr& stored, ObjectPtr& sources) {
  std::lock_guard lock(mu_);
  if (sources_ && list_ && list_->size() == ieds->size() &&
      (ieds->empty() || list_.get() == ieds.get())) {
    stored = ieds_;
    sources = sources_;
    return;
  }
  used_.clear();
  std::vector<UsedSource> used;
  // Digests live in the memo's entries; no entry is erased before the sources are made.
  stored = BuildStoredIEDs(
      *ieds,
      [&](const ObjectPtr& owner, const std::string& text) -> const std::string& {
        used_.insert(detail::DigestMemo::KeyOf(text));
        return digests_.Get(owner, text, digest_);
      },
      used);
  // A rebuild that uses the same texts in the same order keeps the last sources object, so the
  // texts are not copied again.
  bool same = sources_ && sources_->Len() == used.size();
  for (size_t i = 0; same && i < used.size(); ++i) {
    same = sources_->entries()[i].key == *used[i].digest;
  }
  sources = same ? sources_ : MakeSources(used);
  if (digests_.size() > kMemoLimit) digests_.KeepOnly(used_);
  used_.clear();
  list_ = ieds;
  ieds_ = stored;
  sources_ = sources;
}

ObjectPtr Expand(const ObjectPtr& stored) {
  const Value* format_value = stored->Find("format");
  const Value format = format_value ? *format_value : Value();
  if (pyval::Equal(format, Value(1))) return ShareFullFormTexts(stored);
  if (!CompactFormat(format)) Refuse("Unsupported project format");
  const Value* sources_value = stored->Find("scl_sources");
  const Value* ieds_value = stored->Find("ieds");
  const Object* sources = sources_value ? sources_value->GetObject() : nullptr;
  const List* ieds = ieds_value ? ieds_value->GetList() : nullptr;
  if (sources == nullptr || sources->Len() > kIEDLimit || ieds == nullptr ||
      ieds->size() > kIEDLimit) {
    Refuse("Invalid compact project source table");
  }
  // Each text is made shared once, and every IED that names it holds that one text.
  auto shared = pyjson::NewObjectSize(sources->Len());
  for (const auto& e : sources->entries()) {
    const std::string* text = e.value.GetString();
    if (text == nullptr || SourceDigest(*text) != e.key) {
      Refuse("Project SCL source checksum mismatch");
    }
    shared->Set(e.key, PooledSource(e.key, *text, &e.value));
  }
  ListPtr expanded = pyjson::NewList();
  expanded->reserve(ieds->size());
  for (const Value& v : *ieds) {
    const Object* ied = v.GetObject();
    const Value* id = ied ? ied->Find("source_id") : nullptr;
    const Value* text = id && id->IsString() ? shared->Find(id->AsString()) : nullptr;
    if (text == nullptr) Refuse("IED refers to a missing project SCL source");
    ObjectPtr out = PickFields(*ied);
    out->Set("source", *text);
    expanded->push_back(Value(std::move(out)));
  }
  ObjectPtr out = pyjson::NewObjectSize(stored->Len());
  for (const auto& e : stored->entries()) {
    if (e.key != "ieds" && e.key != "scl_sources") out->Set(e.key, e.value);
  }
  out->Set("ieds", Value(std::move(expanded)));
  return out;
}

}  // namespace project
