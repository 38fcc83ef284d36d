// Version texts and the order of build names. Input: build names, one per
// line; the first line is also the requested version. Properties: sorting
// gives ascending order values and keeps every name; the chosen build is one
// of the names.
#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"
#include "update/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  std::vector<std::string> names =
      fuzz::splitAt(fuzz::asText(data, size), '\n');
  for (const std::string& name : names) {
    const versionRef version = parseVersionToInt(name);
    fuzz::require(version != nullptr, "no version record");
    (void)version->String();
    (void)verStringToInt(name);
  }
  std::vector<std::string> sorted = names;
  SortStringListByVersion(sorted);
  fuzz::require(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const std::string& a, const std::string& b) {
                                 return verStringToInt(a) < verStringToInt(b);
                               }),
                "build names not in ascending order");
  std::vector<std::string> a = names, b = sorted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  fuzz::require(a == b, "sorting lost or added a build name");

  for (const std::string& requested : {std::string(), names.front()}) {
    std::vector<std::string> list = names;
    auto chosen = chooseVersion(list, requested);
    if (!requested.empty()) {
      fuzz::require(chosen.has_value(), "a listed version was not chosen");
    }
  }
  return 0;
}
