// The lab-network service: "trevalinor_labsvc service".
#include <string>
#include <vector>

#include "labnet/service.h"

int main(int argc, char** argv) {
  return labnet::ServiceMain(std::vector<std::string>(argv + 1, argv + argc), {});
}
