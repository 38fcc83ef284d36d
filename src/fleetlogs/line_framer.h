// The framing of a log: bytes that arrive in pieces of any size split into
// lines, whatever the pieces' borders.
//
// A line ends at "\n" (not included; a "\r" before it stays for the caller).
// A line longer than the framer's limit is given cut at the limit and the
// rest of it skipped, so that no line costs more memory than the limit.
// Lines that lie whole in a piece are given where they lie, without a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlo::fleetlogs {

// Takes the lines of a framer. Returns false to have no further line.
class LineSink {
 public:
  virtual bool line(std::string_view text) = 0;

 protected:
  ~LineSink() = default;
};

class LineFramer {
 public:
  explicit LineFramer(std::size_t maxLineBytes);

  // Gives `sink` every line that `bytes` completes. Once the sink has said
  // no, nothing more is given, from this piece or later ones.
  void feed(std::string_view bytes, LineSink& sink);
  // Gives the torn last line (bytes after the last "\n"), if any and the
  // sink has not said no.
  void end(LineSink& sink);

 private:
  bool give(std::string_view text, LineSink& sink);

  std::size_t maxLineBytes_;
  std::string pending_;    // the start of a line whose end has not arrived
  bool skipping_ = false;  // in the cut-off rest of a long line
  bool stopped_ = false;   // the sink said no
};

}  // namespace vorlo::fleetlogs
