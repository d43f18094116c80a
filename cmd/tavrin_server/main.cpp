// Trevalinor: the local engine of the test bench and its application window.
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  return tavrin_server::Run(std::vector<std::string>(argv + 1, argv + argc));
}
