// Where the main program finds its data folder, front end, worker programs and schemas, and
// its version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/options.h"
#include "platform/browser.h"

namespace tavrin_server {

struct Paths {
  std::string data_dir;
  std::string frontend_dir;  // empty when none was found
  std::string native_dir;
  std::string schemas_dir;  // empty when none was found
  std::string version;
};

// The version file of the development tree, relative to a folder above the program.
inline constexpr std::string_view kVersionFile = "cmd/tavrin_server/version.txt";
inline constexpr std::string_view kDevVersion = "0.0.0+dev";

// The folder beside the program that holds its files: its subfolder "_internal" when that holds
// a folder "native", else the program folder itself.
std::string ResourceFolder(const std::string& program_dir);
// start/rel, then the same for each parent of start up to the first folder that is its own
// parent ("/", or "." for a relative start).
std::vector<std::string> Upward(const std::string& start, const std::string& rel);
// The first capture of ^__version__\s*=\s*"([^"]+)" in the first existing version file above
// the resource folder; kDevVersion when there is none, it cannot be read or nothing matches.
std::string SourceVersion(const std::string& resource_dir);

struct PathInputs {
  std::string program_path;  // the running program file
  std::string cwd;
  platform::EnvLookup env;
  // Installed builds carry their version; development builds read it from the source tree.
  bool installed = false;
  std::string build_version;
};
Paths ResolvePaths(const launcher::Options& options, const PathInputs& in);

// The schema-verdict seed files named by TAVRIN_XSD_SEED (a ":" list); entries that are empty
// or only white space are dropped, the others kept exactly.
std::vector<std::string> SeedFiles(const platform::EnvLookup& env);

// The worker memory ceiling in bytes that TAVRIN_WORKER_MEMORY_MB sets (a whole number of MiB
// from 64 on); 0, each worker's default, when it is unset or anything else.
uint64_t WorkerMemoryCeiling(const platform::EnvLookup& env);

}  // namespace tavrin_server
