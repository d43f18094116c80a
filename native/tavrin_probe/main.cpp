// tavrin_probe: the one-shot command-line MMS client (see probe.h).
#include <cstdio>
#include <string>
#include <vector>

#include "tavrin_probe/probe.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrin_probe::Run(args, stdout, stderr);
}
