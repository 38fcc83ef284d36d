// The update list reader and the choice of this host's list. Input: one byte
// choosing a read size, the host name up to the first line feed, then the
// list. Properties: the outcome does not depend on the read sizes, and a
// document either reads for every host or for none.
#include <cstdint>
#include <optional>
#include <string>

#include "applist/yaml_reader.h"
#include "fuzz_support.h"

namespace {

std::string outcome(const vorlo::Result<vorlo::requiredApps>& got) {
  if (!got) return "error: " + got.error().message();
  std::string text;
  for (const vorlo::appData& app : *got) {
    text += app.Name + '\0' + app.Version + '\0';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  const std::size_t cut = rest.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string host(rest.substr(0, cut));
  const std::string_view yaml = rest.substr(cut + 1);

  fuzz::PieceFile whole(yaml, yaml.size());
  const std::string wholeOutcome = outcome(pickHostList(whole, host));
  fuzz::PieceFile pieces(yaml, piece);
  const std::string pieceOutcome = outcome(pickHostList(pieces, host));
  fuzz::require(wholeOutcome == pieceOutcome,
                "the list reads differently in pieces of " +
                    std::to_string(piece) + ": [" + wholeOutcome + "] vs [" +
                    pieceOutcome + "]");

  fuzz::PieceFile again(yaml, yaml.size());
  const bool checkedAlone = readHostLists(again, std::nullopt).has_value();
  fuzz::PieceFile withHost(yaml, yaml.size());
  const bool readForHost = readHostLists(withHost, host).has_value();
  fuzz::require(checkedAlone == readForHost,
                "a document reads for one host and not without one");
  return 0;
}
