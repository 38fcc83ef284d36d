// wmain (linked with -municode): a narrow main would get its arguments in the
// ANSI code page, which cannot hold every name a till may use.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/utf16.h"

int wmain(int argc, wchar_t** argv) {
  // Text mode would turn every LF into CRLF; the console and the log file
  // get the same bytes as on every other system.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.push_back(vorlo::platform::utf8FromWide(argv[i]));
  }
  return vorlo::programMain(args);
}
