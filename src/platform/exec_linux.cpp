#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/exec.h"

namespace platform {

int RunInPlace(const std::string& program, const std::vector<std::string>& args,
               const std::string& folder) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (chdir(folder.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "chdir " + folder);
  }
  execv(program.c_str(), argv.data());
  throw std::system_error(errno, std::generic_category(), "exec " + program);
}

}  // namespace platform
