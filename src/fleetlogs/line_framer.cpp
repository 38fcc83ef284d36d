#include "fleetlogs/line_framer.h"

#include <algorithm>
#include <cstring>

namespace vorlo::fleetlogs {
namespace {

// Where the first "\n" of `bytes` is; bytes.size() when there is none.
std::size_t newlineIn(std::string_view bytes) {
  const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
  return newline == nullptr
             ? bytes.size()
             : static_cast<std::size_t>(static_cast<const char*>(newline) -
                                        bytes.data());
}

}  // namespace

LineFramer::LineFramer(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {
  pending_.reserve(256);
}

bool LineFramer::give(std::string_view text, LineSink& sink) {
  if (!sink.line(text)) {
    stopped_ = true;
    pending_.clear();
  }
  return !stopped_;
}

void LineFramer::feed(std::string_view bytes, LineSink& sink) {
  while (!bytes.empty() && !stopped_) {
    if (skipping_) {
      const std::size_t newline = newlineIn(bytes);
      if (newline == bytes.size()) return;
      bytes.remove_prefix(newline + 1);
      skipping_ = false;
      continue;
    }
    if (!pending_.empty()) {
      const std::size_t upTo = newlineIn(bytes);
      const bool lineEnds = upTo < bytes.size();
      const std::size_t room = maxLineBytes_ - pending_.size();
      pending_.append(bytes.substr(0, std::min(upTo, room)));
      if (!lineEnds && upTo < room) return;
      if (!give(pending_, sink)) return;
      pending_.clear();
      if (!lineEnds || upTo > room) {
        // Cut: the rest of this line is skipped.
        skipping_ = !lineEnds;
        bytes.remove_prefix(lineEnds ? upTo + 1 : bytes.size());
      } else {
        bytes.remove_prefix(upTo + 1);
      }
      continue;
    }
    // The lines that lie whole in this piece are given where they are.
    for (std::size_t upTo = newlineIn(bytes); upTo < bytes.size();
         upTo = newlineIn(bytes)) {
      if (!give(bytes.substr(0, std::min(upTo, maxLineBytes_)), sink)) return;
      bytes.remove_prefix(upTo + 1);
    }
    if (bytes.size() >= maxLineBytes_) {
      if (!give(bytes.substr(0, maxLineBytes_), sink)) return;
      skipping_ = true;
      bytes.remove_prefix(maxLineBytes_);
      continue;
    }
    pending_.assign(bytes);
    return;
  }
}

void LineFramer::end(LineSink& sink) {
  if (stopped_ || pending_.empty()) return;
  // A torn last line: given as far as it goes.
  give(pending_, sink);
  pending_.clear();
}

}  // namespace vorlo::fleetlogs
