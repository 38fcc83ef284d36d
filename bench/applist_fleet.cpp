// A small driver around the update list reader, for measuring wall time and
// peak memory with /usr/bin/time:
//   applist_fleet generate <path> [hosts] [items]   writes a fleet list
//   applist_fleet pick <path> <host>                reads the list for <host>
// `pick` prints the number of integrations found, or the error.
#include "applist_fleet.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "applist/yaml_reader.h"
#include "files/unifile.h"

int main(int argc, char** argv) {
  using namespace vorlo;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc >= 3) {
    const int hosts = argc > 3 ? std::atoi(argv[3]) : 100000;
    const int items = argc > 4 ? std::atoi(argv[4]) : 5;
    return bench::writeFleetList(argv[2], hosts, items, true) ? 0 : 1;
  }
  if (command == "pick" && argc == 4) {
    uniFilerInput input;
    input.fileName = argv[2];
    auto file = newUniFiler(input);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().message().c_str());
      return 1;
    }
    auto apps = pickHostList(**file, std::string(argv[3]));
    (void)(*file)->Close();
    if (!apps) {
      std::printf("%s\n", apps.error().message().c_str());
      return 0;
    }
    std::printf("%zu\n", apps->size());
    return 0;
  }
  std::fprintf(stderr,
               "usage: applist_fleet generate <path> [hosts] [items]\n"
               "       applist_fleet pick <path> <host>\n");
  return 2;
}
