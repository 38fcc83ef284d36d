// The installer service's build manifests, and the names and version texts
// it is given. Input: a manifest text. Properties: an accepted manifest reads
// again from its own text to the same record, and names only plain relative
// paths; comparing two version texts gives opposite results each way round.
#include <cstdint>

#include "fuzz_support.h"
#include "service/store/manifest.h"
#include "service/store/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  const std::string_view text = fuzz::asText(data, size);
  if (auto manifest = service::parseManifest(text)) {
    fuzz::require(manifest->files.contains(manifest->binary),
                  "the binary is not one of the files");
    for (const auto& [path, sum] : manifest->files) {
      fuzz::require(service::checkRelativePath(path).has_value(),
                    "a manifest names an unsafe path: " + path);
      fuzz::require(sum.size() == 64, "a checksum is not 64 digits");
    }
    auto again = service::parseManifest(manifest->text);
    fuzz::require(again.has_value() && again->binary == manifest->binary &&
                      again->files == manifest->files &&
                      again->defaultConfig == manifest->defaultConfig,
                  "a manifest reads differently from its own text");
  }

  const std::vector<std::string> parts = fuzz::splitAt(text, '\n');
  (void)service::checkRelativePath(parts[0]);
  (void)service::checkPathElement(parts[0], "name");
  if (parts.size() >= 2) {
    const auto ab = service::compareVersions(parts[0], parts[1]);
    const auto ba = service::compareVersions(parts[1], parts[0]);
    fuzz::require(
        ab.has_value() == ba.has_value() &&
            (!ab || ((*ab > 0) - (*ab < 0)) == ((*ba < 0) - (*ba > 0))),
        "version comparison is not antisymmetric");
  }
  return 0;
}
