// The option parser, with the input cut into arguments at NUL bytes, and the
// quoting of texts in its messages.
#include <cstdint>
#include <sstream>

#include "app/options.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  const std::vector<std::string> args =
      fuzz::splitAt(fuzz::asText(data, size), '\0');
  std::ostringstream err;
  auto options = parseOptions("updater", args, err);
  // Either options or an exit status with a message.
  fuzz::require(options.has_value() || !err.str().empty(),
                "an option error without a message");
  for (const std::string& arg : args) {
    const std::string quoted = quoteText(arg);
    fuzz::require(
        quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
        "a quoted text is not in quotes: " + quoted);
  }
  return 0;
}
