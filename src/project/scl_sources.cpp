#include "project/scl_sources.h"

#include <mutex>
#include <unordered_map>

#include "apperr/error.h"
#include "project/digest_memo.h"
#include "project/stored.h"

namespace project {
namespace {

constexpr size_t kSourceIDLength = 16;
constexpr size_t kMemoLimit = 1000;

// The program's source-id memo.
struct SourceIDMemo {
  std::mutex mu;
  detail::DigestMemo memo;
};

SourceIDMemo& Memo() {
  static SourceIDMemo* memo = new SourceIDMemo();
  return *memo;
}

}  // namespace

ListPtr StoredSource::IEDNames() const {
  ListPtr out = pyjson::NewList();
  out->reserve(ieds.size());
  for (const auto& name : ieds) out->emplace_back(name);
  return out;
}

std::string SourceID(std::string_view text) {
  return SourceDigest(text).substr(0, kSourceIDLength);
}

std::string SourceID(const ObjectPtr& ied, const std::string& text) {
  SourceIDMemo& m = Memo();
  std::lock_guard lock(m.mu);
  if (const std::string* digest = m.memo.Find(text)) return digest->substr(0, kSourceIDLength);
  if (m.memo.size() >= kMemoLimit) m.memo.clear();
  return m.memo.Put(ied, text, SourceDigest(text)).substr(0, kSourceIDLength);
}

std::vector<StoredSource> StoredSources(const Object& project) {
  static const ObjectPtr kNoIED = pyjson::NewObject();
  std::vector<StoredSource> out;
  std::unordered_map<std::string, size_t> by_id;
  ListPtr ieds = ProjectIEDs(project);
  for (const Value& v : *ieds) {
    const ObjectPtr& ied = v.IsObject() ? v.AsObject() : kNoIED;
    const std::string& text = Text(*ied, "source");
    std::string id = SourceID(ied, text);
    auto [it, added] = by_id.emplace(id, out.size());
    if (added) {
      const Value* filename = ied->Find("filename");
      out.push_back(StoredSource{std::move(id), filename ? *filename : Value(), {}, text, ied});
    }
    out[it->second].ieds.push_back(Text(*ied, "name"));
  }
  return out;
}

StoredSource RequireSource(const Object& project, std::string_view id) {
  for (auto& s : StoredSources(project)) {
    if (s.id == id) return std::move(s);
  }
  throw apperr::Coded("not_found", "This SCL file is not in the project");
}

namespace detail {
size_t SourceIDMemoSize() {
  SourceIDMemo& m = Memo();
  std::lock_guard lock(m.mu);
  return m.memo.size();
}
}  // namespace detail

}  // namespace project
