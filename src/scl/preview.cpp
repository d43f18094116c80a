// The preview of an SCL file and the trial import behind it: every IED with a station server is
// compiled as the import would compile it, in parallel, and the failures are kept by IED name.
#include <mutex>

#include "apperr/error.h"
#include "scl/cache.h"
#include "scl/comm.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/import.h"
#include "scl/import_run.h"
#include "scl/pyrules/pyrules.h"

namespace scl {
namespace {

using detail::Attr;

std::vector<const Element*> IEDsOf(const Element& root) {
  std::vector<const Element*> out;
  detail::EachChild(root, "IED", [&](const Element& ied) { out.push_back(&ied); });
  return out;
}

// Why an IED cannot be simulated, in the two wordings of the preview and the diagram, or "".
struct Reasons {
  std::string_view no_server;
  std::string_view several_servers;  // followed by the problem text when prefixed
  bool problem_follows;
  std::string_view fails;  // followed by ": " or " " and the failure
};
constexpr Reasons kPreviewReasons{"No server model in this IED", "Cannot be imported: ", true,
                                  "Cannot be imported"};
constexpr Reasons kUnloadableReasons{"it has no server model, so it cannot be simulated",
                                     "it has more than one server, which is not supported yet",
                                     false, "importing it fails"};

std::string Reason(const Reasons& r, const StationAccess& access,
                   const std::unordered_map<std::string, std::string>& failures,
                   const std::string& name) {
  if (access.server == nullptr && access.problem.empty()) return std::string(r.no_server);
  if (access.server == nullptr) {
    return std::string(r.several_servers) + (r.problem_follows ? access.problem : "");
  }
  auto it = failures.find(name);
  if (it == failures.end() || it->second.empty()) return {};
  return std::string(r.fails) + (it->second.starts_with("at ") ? " " : ": ") + it->second;
}

std::map<std::string, std::string> ComputeUnloadable(std::string_view text) {
  const Document doc = ParseDocument(text);
  const auto failures = ImportFailures(doc, text);
  std::map<std::string, std::string> out;
  for (const Element* ied : IEDsOf(*doc.root)) {
    const std::string name(Attr(*ied, "name"));
    std::string reason = Reason(kUnloadableReasons, StationOf(*doc.root, *ied), failures, name);
    if (!reason.empty()) out.emplace(name, std::move(reason));
  }
  return out;
}

SourceCache<Unloadable>& UnloadableCache() {
  static SourceCache<Unloadable> cache;
  return cache;
}

Unloadable CachedUnloadable(std::string_view text,
                            const std::shared_ptr<const std::string>* owner) {
  return UnloadableCache().Get("", "unloadable", text, owner, [&] {
    return std::make_shared<const std::map<std::string, std::string>>(ComputeUnloadable(text));
  });
}

}  // namespace

std::unordered_map<std::string, std::string> ImportFailures(const Document& doc,
                                                            std::string_view source) {
  const Element& root = *doc.root;
  const std::vector<const Element*> ieds = IEDsOf(root);
  std::unordered_map<std::string, std::string> failures;
  std::optional<TypeTable> types;
  try {
    types = DeclaredTypes(root);
    pyrules::DecodeUTF8Sig(source);
  } catch (const apperr::Error& e) {
    for (const Element* ied : ieds) failures[std::string(Attr(*ied, "name"))] = e.message();
    return failures;
  }

  // Everything the compilations would fill in lazily is set now, so the tasks only read the run.
  auto verdict = pyjson::NewObjectSize(1);
  verdict->Set("status", "valid");
  detail::ImportRun run{root,
                        source,
                        "",
                        *types,
                        std::move(verdict),
                        PublisherCatalogue(root),
                        std::make_shared<const std::string>()};
  struct Trial {
    const Element* ied;
    const Element* server;
  };
  std::vector<Trial> trials;
  for (const Element* ied : ieds) {
    const StationAccess access = StationOf(root, *ied);
    if (access.server != nullptr) trials.push_back({ied, access.server});
  }

  std::mutex mu;
  detail::EachInParallel(trials.size(), [&](size_t i) {
    std::string failure;
    try {
      run.IED(*trials[i].ied, *trials[i].server);
      return;
    } catch (const apperr::Error& e) {
      failure = e.message();
    } catch (const std::exception& e) {
      // A fault of the compiler itself stays with its IED instead of ending the preview.
      failure = std::string("internal error: ") + e.what();
    } catch (...) {
      failure = "internal error";
    }
    std::lock_guard lock(mu);
    failures[std::string(Attr(*trials[i].ied, "name"))] = std::move(failure);
  });
  return failures;
}

std::vector<pyjson::ObjectPtr> Preview(std::string_view source) {
  const Document doc = ParseDocument(source);
  const Element& root = *doc.root;
  const auto failures = ImportFailures(doc, source);
  std::vector<pyjson::ObjectPtr> out;
  for (const Element* ied : IEDsOf(root)) {
    const std::string name(Attr(*ied, "name"));
    const StationAccess access = StationOf(root, *ied);
    auto entry = pyjson::NewObjectSize(7);
    entry->Set("name", name)
        .Set("description", Attr(*ied, "desc"))
        .Set("manufacturer", Attr(*ied, "manufacturer"))
        .Set("type", Attr(*ied, "type"))
        .Set("logical_devices", static_cast<int64_t>(StationDevices(root, *ied).size()))
        .Set("unavailable_reason", Reason(kPreviewReasons, access, failures, name));
    if (std::string note = access.Note(); !note.empty()) entry->Set("access_point_note", note);
    out.push_back(std::move(entry));
  }
  if (out.empty()) throw apperr::New("No IEDs found in SCL");
  return out;
}

Unloadable UnloadableIEDs(std::string_view text) { return CachedUnloadable(text, nullptr); }

Unloadable UnloadableIEDs(const std::shared_ptr<const std::string>& text) {
  return CachedUnloadable(*text, &text);
}

}  // namespace scl
