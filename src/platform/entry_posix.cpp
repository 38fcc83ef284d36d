/*
 * Copies argv unconverted into strings; the range stops at argc, before the null pointer that ends
 * argv.
 */
#include <string>
#include <vector>

#include "platform/entry.h"

int main(int argc, char** argv) {
  return vorlo::programMain(std::vector<std::string>(argv, argv + argc));
}
