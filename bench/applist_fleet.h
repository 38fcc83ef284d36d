// A generated update list for a whole fleet, for the benchmarks of the update
// list reader: `hosts` hosts "POS-000001" ... each with `items` integrations,
// and an "All" entry at the very end when asked for.
#pragma once

#include <cstdio>
#include <string>

namespace vorlo::bench {

// The name of host number `n` (from 1).
inline std::string fleetHost(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "POS-%06d", n);
  return name;
}

// Writes the list to `path`; returns false when the file cannot be written.
inline bool writeFleetList(const std::string& path, int hosts, int items,
                           bool withAll) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  for (int h = 1; h <= hosts; ++h) {
    std::fprintf(out, "%s:\n", fleetHost(h).c_str());
    for (int i = 1; i <= items; ++i) {
      std::fprintf(out,
                   "    - name: integration-0%d\n"
                   "      version: v%d.%d.%d\n",
                   i, 1 + h % 3, i, h % 100);
    }
  }
  if (withAll) {
    std::fprintf(out,
                 "All:\n    - name: integration-01\n      version: \"\"\n");
  }
  return std::fclose(out) == 0;
}

}  // namespace vorlo::bench
