// The updater: updates the integrations of a point-of-sale machine through
// its local installer service.
#include <iostream>
#include <string>
#include <vector>

#include "app/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vorlo::updaterMain(args, std::cout, std::cerr);
}
