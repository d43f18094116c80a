// The element tree: teardown without recursion and the lookups that every SCL reader uses.
#include <utility>

#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

// Follows the "/"-separated steps of path from start; T is Element or const Element.
template <typename T>
std::vector<T*> FindAllFrom(T* start, std::string_view path) {
  std::vector<T*> current{start};
  std::vector<T*> next;
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    const std::string_view step =
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    next.clear();
    if (!step.empty()) {
      for (T* e : current) {
        for (const auto& child : e->children) {
          if (child->tag == step) next.push_back(child.get());
        }
      }
    }
    current.swap(next);
    if (slash == std::string_view::npos || current.empty()) break;
    from = slash + 1;
  }
  return current;
}

template <typename T>
T* FindFrom(T* start, std::string_view path) {
  if (path.find('/') == std::string_view::npos) {
    for (const auto& child : start->children) {
      if (child->tag == path) return child.get();
    }
    return nullptr;
  }
  std::vector<T*> all = FindAllFrom(start, path);
  return all.empty() ? nullptr : all.front();
}

}  // namespace

std::string Attr::Key() const {
  if (space.empty()) return local;
  std::string key;
  key.reserve(space.size() + local.size() + 2);
  key += '{';
  key += space;
  key += '}';
  key += local;
  return key;
}

Element::~Element() {
  // Descendants are detached onto a work list before they are destroyed, so destroying a
  // chain of any depth never nests destructor calls more than one level.
  std::vector<std::unique_ptr<Element>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<Element> e = std::move(pending.back());
    pending.pop_back();
    for (auto& child : e->children) pending.push_back(std::move(child));
    e->children.clear();
  }
}

std::optional<std::string_view> Element::Get(std::string_view name) const {
  for (const Attr& a : attrs) {
    if (a.space.empty()) {
      if (a.local == name) return a.value;
      continue;
    }
    // "{space}local"
    if (name.size() == a.space.size() + a.local.size() + 2 && name.front() == '{' &&
        name.substr(1, a.space.size()) == a.space && name[a.space.size() + 1] == '}' &&
        name.substr(a.space.size() + 2) == a.local) {
      return a.value;
    }
  }
  return std::nullopt;
}

std::string_view Element::GetOr(std::string_view name, std::string_view fallback) const {
  return Get(name).value_or(fallback);
}

const Element* Element::Find(std::string_view path) const { return FindFrom(this, path); }
Element* Element::Find(std::string_view path) { return FindFrom(this, path); }

std::vector<const Element*> Element::FindAll(std::string_view path) const {
  return FindAllFrom(this, path);
}
std::vector<Element*> Element::FindAll(std::string_view path) { return FindAllFrom(this, path); }

std::optional<std::string_view> Element::FindText(std::string_view path) const {
  const Element* e = Find(path);
  if (e == nullptr) return std::nullopt;
  return std::string_view(e->text);
}

}  // namespace scl::xmldoc
