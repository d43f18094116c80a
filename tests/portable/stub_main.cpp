// A stand-in main program for the launcher tests: prints its folder, its arguments and the
// descriptors it inherited beyond the standard three, one a line, and exits with the code of an
// argument "exit=N" (0 without one).
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  char cwd[PATH_MAX];
  std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  int code = 0;
  for (int i = 1; i < argc; i++) {
    std::printf("arg=%s\n", argv[i]);
    if (std::strncmp(argv[i], "exit=", 5) == 0) code = std::atoi(argv[i] + 5);
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(fds)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != dirfd(fds)) std::printf("fd=%d\n", fd);
    }
    closedir(fds);
  }
  return code;
}
