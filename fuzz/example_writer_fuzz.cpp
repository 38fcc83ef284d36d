// The example writer. Input, cut at NUL bytes: the host name, then names and
// versions of integrations in turn. Properties: every text yamlScalar writes
// reads back as that text, and the example document reads back, for its
// host, to exactly the names and versions written.
#include <cstdint>
#include <memory>

#include "applist/example_writer.h"
#include "applist/yaml_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  const std::vector<std::string> parts =
      fuzz::splitAt(fuzz::asText(data, size), '\0');
  const std::string& host = parts[0];
  Integrations apps;
  requiredApps expected;
  for (std::size_t i = 1; i < parts.size(); i += 2) {
    auto app = std::make_shared<Integration>();
    app->Name = parts[i];
    app->Version = i + 1 < parts.size() ? parts[i + 1] : std::string();
    expected.push_back({app->Name, app->Version});
    apps.push_back(std::move(app));
  }

  for (const std::string& text : parts) {
    auto scalar = yamlScalar(text);
    if (!scalar) continue;
    // In the place the example writer puts texts: a block mapping.
    const std::string document = "k:\n    - name: " + *scalar + "\n";
    fuzz::PieceFile file(document, document.size());
    auto lists = readHostLists(file, "k");
    fuzz::require(lists.has_value(),
                  "a written text does not read: " + document + " (" +
                      (lists ? "" : lists.error().message()) + ")");
    fuzz::require(lists->host && lists->host->size() == 1 &&
                      lists->host->front().Name == text,
                  "a written text reads back as another: " + document);
  }

  auto document = exampleDocument(host, apps);
  if (!document) return 0;
  (void)exampleFileNameFor(host);
  fuzz::PieceFile file(*document, document->size());
  auto lists = readHostLists(file, host);
  fuzz::require(lists.has_value(),
                "the example does not read: " + *document + " (" +
                    (lists ? "" : lists.error().message()) + ")");
  fuzz::require(lists->host.has_value(),
                "the example has no list for its host: " + *document);
  fuzz::require(*lists->host == expected,
                "the example reads back to other texts: " + *document);
  return 0;
}
