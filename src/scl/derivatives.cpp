// The writable-deadband rule and the data-class rule over a document's type table.
#include <algorithm>

#include "scl/cache.h"
#include "scl/comm.h"
#include "scl/detail.h"
#include "scl/document.h"

namespace scl {
namespace {

using detail::Attr;

// The first direct child with the tag whose name (empty when absent) equals name.
const Element* Named(const Element* e, std::string_view tag, std::string_view name) {
  if (e == nullptr) return nullptr;
  for (const auto& child : e->children()) {
    if (child->tag() == tag && Attr(*child, "name") == name) return child;
  }
  return nullptr;
}

// Types on the current path of a walk. A type that contains itself would otherwise be walked
// again at every level up to the depth limit, which with two such sub-objects takes 2^32 steps;
// such a type cannot be imported anyway (its nesting is refused), so its repeat is cut.
using Path = std::vector<const Element*>;

bool OnPath(const Path& path, const Element* type) {
  return std::find(path.begin(), path.end(), type) != path.end();
}

void DeadbandsOf(std::vector<std::string>& list, const TypeTable& types,
                 std::optional<std::string_view> id, const Element* instance,
                 const std::string& ref, int depth, Path& path) {
  const Element* type = types.Find("DOType", id);
  if (type == nullptr || depth > 32 || OnPath(path, type)) return;
  path.push_back(type);
  for (const auto& child : type->children()) {
    const std::string_view name = Attr(*child, "name");
    if (child->tag() == "SDO") {
      DeadbandsOf(list, types, child->Get("type"), Named(instance, "SDI", name),
                  ref + "." + std::string(name), depth + 1, path);
    } else if (child->tag() == "DA" && (name == "db" || name == "zeroDb") &&
               Attr(*child, "fc") == "CF") {
      std::string_view kind = Attr(*child, "valKind");
      if (const Element* dai = Named(instance, "DAI", name)) {
        if (const std::optional<std::string_view> k = dai->Get("valKind")) kind = *k;
      }
      if (kind.empty() || kind == "Set") list.push_back(ref + "." + std::string(name));
    }
  }
  path.pop_back();
}

void ObjectClasses(const TypeTable& types, const Element& d, const std::string& parent,
                   pyjson::Object& map, int depth, Path& path) {
  const std::optional<std::string_view> name = d.Get("name");
  if (!name) return;
  const Element* type = types.Find("DOType", d.Get("type"));
  if (type == nullptr || depth > 32 || OnPath(path, type)) return;
  std::string base = parent + "." + std::string(*name);
  std::vector<std::string> refs;
  int64_t count = 0;
  try {
    count = detail::IntAttr(d, "count", "0");
  } catch (const apperr::Error&) {
    count = 0;
  }
  if (count >= 1 && count <= 256) {
    for (int64_t k = 0; k < count; ++k) refs.push_back(base + "(" + std::to_string(k) + ")");
  } else {
    refs.push_back(std::move(base));
  }
  const std::string_view cdc = Attr(*type, "cdc");
  path.push_back(type);
  for (const std::string& ref : refs) {
    if (!cdc.empty()) map.Set(ref, cdc);
    detail::EachChild(*type, "SDO", [&](const Element& sdo) {
      ObjectClasses(types, sdo, ref, map, depth + 1, path);
    });
  }
  path.pop_back();
}

}  // namespace

std::vector<std::string> DeadbandWrites(const Element& server, const TypeTable& types,
                                        std::string_view ied_name) {
  std::vector<std::string> list;
  Path path;
  detail::EachChild(server, "LDevice", [&](const Element& ld) {
    const std::string ld_name = LDName(ld, ied_name);
    for (const auto& ln : ld.children()) {
      if (ln->tag() != "LN" && ln->tag() != "LN0") continue;
      const Element* type = types.Find("LNodeType", ln->Get("lnType"));
      if (type == nullptr) continue;
      const std::string ln_path = ld_name + "/" + LNName(*ln);
      detail::EachChild(*type, "DO", [&](const Element& d) {
        const std::string_view name = Attr(d, "name");
        DeadbandsOf(list, types, d.Get("type"), Named(ln, "DOI", name),
                    ln_path + "." + std::string(name), 0, path);
      });
    }
  });
  std::sort(list.begin(), list.end());
  return list;
}

pyjson::ObjectPtr DataClasses(std::string_view source, std::string_view ied_name) {
  const Document doc = ParseDocument(source);
  const TypeTable types = DocumentTypes(*doc.root);
  auto map = pyjson::NewObject();
  Path path;
  for (const auto& ied : doc.root->children()) {
    if (ied->tag() != "IED" || ied->Get("name") != ied_name) continue;
    for (const Element* ld : StationDevices(*doc.root, *ied)) {
      const std::string ld_name = LDName(*ld, ied_name);
      for (const auto& ln : ld->children()) {
        if (ln->tag() != "LN" && ln->tag() != "LN0") continue;
        const Element* type = types.Find("LNodeType", ln->Get("lnType"));
        if (type == nullptr) continue;
        const std::string ln_path = ld_name + "/" + LNName(*ln);
        detail::EachChild(*type, "DO", [&](const Element& d) {
          ObjectClasses(types, d, ln_path, *map, 0, path);
        });
      }
    }
  }
  return map;
}

}  // namespace scl
