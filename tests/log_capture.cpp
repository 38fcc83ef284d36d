/*
 * Stores what follows an entry's first space; without a space, npos + 1 is 0 and nothing is cut
 * there.
 */
#include "log_capture.h"

namespace vorlo::test {

Status EntryRecorder::write(std::string_view entry) {
  std::string_view text = entry.substr(entry.find(' ') + 1);
  if (!keepTab_ && text.starts_with('\t')) text.remove_prefix(1);
  if (text.ends_with('\n')) text.remove_suffix(1);
  entries_.emplace_back(text);
  return {};
}

}  // namespace vorlo::test
