#include "tools/memory/memory.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"
#include "project/pyval/pyval.h"
#include "pycompat/pycompat.h"
#include "store/fileio/fileio.h"
#include "tools/pytext/pytext.h"

namespace tools::memory {
namespace {

namespace pv = project::pyval;

constexpr int64_t kDefaultPort = 102;
constexpr int64_t kDefaultInterval = 1000;
constexpr size_t kMaxHosts = 50;
constexpr size_t kMaxWatch = 200;

const Object kEmpty;

const Object& ObjectOr(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  const Object* obj = v ? v->GetObject() : nullptr;
  return obj ? *obj : kEmpty;
}

// The text under key when it has lo to hi characters.
const std::string* TextWithin(const Object& o, std::string_view key, size_t lo, size_t hi) {
  const Value* v = o.Find(key);
  const std::string* s = v ? v->GetString() : nullptr;
  if (s == nullptr) return nullptr;
  const size_t n = pv::CharCount(*s);
  return n >= lo && n <= hi ? s : nullptr;
}

Value TextOr(const Object& o, std::string_view key, size_t hi) {
  const std::string* s = TextWithin(o, key, 0, hi);
  return s ? Value(*s) : Value("");
}

Value Port(const Object& o) {
  const Value* v = o.Find("port");
  return v && (v->IsInteger() || v->IsBool()) ? *v : Value(kDefaultPort);
}

void SetIf(Object& out, std::string_view key, const std::string* text) {
  if (text) out.Set(std::string(key), *text);
}

// Whether a watch entry is already in its clean form: ref, fc and a text type of at most 32
// characters, in this order and nothing else. Such an entry is kept as it is; the settings are
// decoded afresh on every read, so nobody else holds it.
bool CleanEntry(const Object& e) {
  const auto& m = e.entries();
  if (m.size() != 3 || m[0].key != "ref" || m[1].key != "fc" || m[2].key != "type") return false;
  const std::string* type = m[2].value.GetString();
  return type != nullptr && pv::CharCount(*type) <= 32;
}

pyjson::ListPtr Watch(const Value& value) {
  pyjson::ListPtr out = pyjson::NewList();
  const pyjson::List* list = value.GetList();
  if (list == nullptr) return out;
  const size_t n = std::min(list->size(), kMaxWatch);
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Object* e = (*list)[i].GetObject();
    if (e == nullptr) continue;
    const std::string* ref = TextWithin(*e, "ref", 1, 200);
    const std::string* fc = TextWithin(*e, "fc", 1, 4);
    if (ref == nullptr || fc == nullptr) continue;
    if (CleanEntry(*e)) {
      out->push_back((*list)[i]);
      continue;
    }
    std::string type;
    if (const Value* t = e->Find("type")) type = t->IsString() ? t->AsString() : pytext::Repr(*t);
    ObjectPtr clean = pyjson::NewObjectSize(3);
    clean->Set("ref", *ref).Set("fc", *fc).Set("type", std::string(pv::FirstChars(type, 32)));
    out->emplace_back(std::move(clean));
  }
  return out;
}

ObjectPtr WatchByHost(const Object& hosts) {
  ObjectPtr out = pyjson::NewObject();
  const auto& entries = hosts.entries();
  const size_t skip = entries.size() > kMaxHosts ? entries.size() - kMaxHosts : 0;
  for (size_t i = skip; i < entries.size(); ++i) {
    const size_t n = pv::CharCount(entries[i].key);
    if (n >= 1 && n <= 64) out->Set(entries[i].key, Value(Watch(entries[i].value)));
  }
  return out;
}

// What reading the file gave: the decoded value, or why there is none.
struct FileState {
  std::optional<Value> value;
  bool exists = false;
  std::optional<std::string> raw;  // the bytes, when they could be read
};

FileState ReadFile(const std::string& path) {
  FileState st;
  try {
    st.raw = store::fileio::ReadIfExists(path);
    st.exists = st.raw.has_value();
  } catch (...) {
    st.exists = true;  // there, but unreadable
    return st;
  }
  if (!st.raw) return st;
  if (!pycompat::IsValidUTF8(*st.raw)) return st;
  try {
    st.value = pyjson::Decode(*st.raw);
  } catch (...) {
  }
  return st;
}

// Keeps a settings file that exists but could not be used, before it is replaced.
void KeepBad(const std::string& path, const FileState& st) {
  if (!st.exists || st.value) return;
  const std::string bad = path + ".bad";
  if (st.raw) {
    store::fileio::ReplaceSynced(bad, bad + ".tmp", *st.raw);
  } else {
    store::fileio::Rename(path, bad);
  }
}

std::string IndentedText(const Value& v) {
  std::string text;
  pv::AppendStyled(text, v, false, 2);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

ObjectPtr Clean(const Value& value) {
  const Object* root = value.GetObject();
  const Object& settings = root ? *root : kEmpty;
  const Object& explorer = ObjectOr(settings, "explorer");
  const Object& find = ObjectOr(settings, "find");

  ObjectPtr ex = pyjson::NewObjectSize(5);
  const Value* interval = explorer.Find("interval_ms");
  ex->Set("host", TextOr(explorer, "host", 64))
      .Set("port", Port(explorer))
      .Set("interval_ms", interval && pytext::IntIn(*interval, 500, 60000) ? *interval
                                                                            : Value(kDefaultInterval))
      .Set("watch_by_host", Value(WatchByHost(ObjectOr(explorer, "watch_by_host"))));
  SetIf(*ex, "card", TextWithin(explorer, "card", 0, 200));

  ObjectPtr fi = pyjson::NewObjectSize(6);
  fi->Set("range", TextOr(find, "range", 64))
      .Set("port", Port(find))
      .Set("choice", TextOr(find, "choice", 200));
  SetIf(*fi, "network", TextWithin(find, "network", 1, 300));
  SetIf(*fi, "specific", TextWithin(find, "specific", 0, 500));
  SetIf(*fi, "card", TextWithin(find, "card", 0, 200));

  ObjectPtr out = pyjson::NewObjectSize(2);
  out->Set("explorer", Value(std::move(ex))).Set("find", Value(std::move(fi)));
  return out;
}

ObjectPtr Store::Get() const {
  FileState st = ReadFile(path_);
  return Clean(st.value ? *st.value : Value());
}

ObjectPtr Store::Update(std::string_view section, const Object& changes) {
  if (section != "explorer" && section != "find") {
    throw std::invalid_argument("tool settings have no section " + std::string(section));
  }
  std::lock_guard lock(mu_);
  FileState st = ReadFile(path_);
  ObjectPtr current = Clean(st.value ? *st.value : Value());
  Object& part = *current->Find(section)->AsObject();
  for (const auto& e : changes.entries()) part.Set(e.key, e.value);
  ObjectPtr cleaned = Clean(Value(current));
  const std::string text = IndentedText(Value(cleaned));
  platform::MakeFolders(store::fileio::FolderOf(path_), 0755);
  KeepBad(path_, st);
  store::fileio::ReplaceSynced(path_, path_ + ".tmp", text);
  return cleaned->Find(section)->AsObject();
}

}  // namespace tools::memory
