#include "paths.h"

#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "base/file.h"
#include "platform/paths.h"

namespace tavrin_server {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Dir(const std::string& path) {
  std::string clean = platform::CleanPath(path);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string Join(const std::string& a, const std::string& b) {
  return platform::CleanPath(a + "/" + b);
}

// The first path of the candidates that exists; empty when none does.
std::string FirstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (Exists(c)) return c;
  }
  return {};
}

void Add(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string ResourceFolder(const std::string& program_dir) {
  std::string internal = Join(program_dir, "_internal");
  return IsFolder(Join(internal, "native")) ? internal : program_dir;
}

std::vector<std::string> Upward(const std::string& start, const std::string& rel) {
  std::vector<std::string> out;
  std::string dir = platform::CleanPath(start);
  for (;;) {
    out.push_back(Join(dir, rel));
    std::string parent = Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return out;
}

std::string SourceVersion(const std::string& resource_dir) {
  std::string file = FirstExisting(Upward(resource_dir, std::string(kVersionFile)));
  if (file.empty()) return std::string(kDevVersion);
  std::optional<std::string> text = base::ReadWholeFile(file);
  if (!text) return std::string(kDevVersion);
  std::istringstream in(*text);
  std::string line;
  static const std::regex kPattern(R"re(^__version__\s*=\s*"([^"]+)")re");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kPattern)) return m[1];
  }
  return std::string(kDevVersion);
}

Paths ResolvePaths(const launcher::Options& options, const PathInputs& in) {
  std::string program_dir = Dir(in.program_path);
  std::string resource = ResourceFolder(program_dir);
  Paths p;

  if (!options.data_dir.empty()) {
    p.data_dir = options.data_dir;  // as given, not made absolute
  } else if (IsFolder(Join(program_dir, "data"))) {
    p.data_dir = Join(program_dir, "data");
  } else if (std::string local = platform::LocalAppData(in.env); !local.empty()) {
    p.data_dir = Join(local, "Trevalinor/data");
  } else {
    p.data_dir = Join(program_dir, "data");
  }

  std::vector<std::string> frontend = {Join(resource, "frontend.pak"), Join(resource, "frontend")};
  Add(frontend, Upward(resource, "frontend/dist"));
  p.frontend_dir = FirstExisting(frontend);

  std::string ied = platform::ProgramFile("tavrin_ied");
  if (!options.native_exe.empty()) {
    p.native_dir = Dir(options.native_exe);
  } else {
    std::vector<std::string> native = {Join(resource, "native/" + ied)};
    Add(native, Upward(resource, "native/build/Release/" + ied));
    std::string found = FirstExisting(native);
    p.native_dir = found.empty() ? Join(resource, "native") : Dir(found);
  }

  std::vector<std::string> schemas = {Join(resource, "schemas/SCL2007B4")};
  Add(schemas, Upward(resource, "schemas/SCL2007B4"));
  Add(schemas, Upward(in.cwd, "tavrin/schemas/SCL2007B4"));
  std::string found = FirstExisting(schemas);
  p.schemas_dir = found.empty() ? std::string() : Dir(found);

  p.version =
      in.installed && !in.build_version.empty() ? in.build_version : SourceVersion(resource);
  return p;
}

uint64_t WorkerMemoryCeiling(const platform::EnvLookup& env) {
  const std::string text = env("TAVRIN_WORKER_MEMORY_MB");
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const uint64_t mib = std::stoull(text);
  return mib >= 64 ? mib << 20 : 0;
}

std::vector<std::string> SeedFiles(const platform::EnvLookup& env) {
  std::vector<std::string> out;
  for (auto& entry : platform::SplitPathList(env("TAVRIN_XSD_SEED"))) {
    if (entry.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tavrin_server
