// The updater: updates the integrations of a point-of-sale machine through
// its local installer service.
#include <iostream>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/entry.h"

int vorlo::programMain(const std::vector<std::string>& args) {
  return vorlo::updaterMain(args, std::cout, std::cerr);
}
