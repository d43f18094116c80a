// trevalinor_portable: Trevalinor in one file. Stages the carried copy beside itself and runs
// the main program from it; every argument goes to the main program.
#include <string>
#include <vector>

#include "portable/launcher.h"

int main(int argc, char** argv) {
  return portable::Run(std::vector<std::string>(argv + 1, argv + argc), portable::SystemHost());
}
