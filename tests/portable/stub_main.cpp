// A stand-in main program for the launcher tests: prints its folder and arguments, one a line,
// and exits with the code of an argument "exit=N" (0 without one).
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
  return code;
}
