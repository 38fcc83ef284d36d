#include "fleetlogs/line_framer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlo::fleetlogs {
namespace {

// Keeps the lines, and says no after `limit` of them.
class Lines final : public LineSink {
 public:
  explicit Lines(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool line(std::string_view text) override {
    got.emplace_back(text);
    return got.size() < limit_;
  }
  std::vector<std::string> got;

 private:
  std::size_t limit_;
};

std::vector<std::string> frame(std::string_view bytes, std::size_t piece,
                               std::size_t maxLine, std::size_t limit) {
  LineFramer framer(maxLine);
  Lines lines(limit);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    framer.feed(bytes.substr(at, piece), lines);
  }
  framer.end(lines);
  return lines.got;
}

TEST(LineFramer, SameLinesWhateverThePieces) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t maxLine;
    std::size_t limit;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"plain", "a\nbc\n\nd\n", 8, SIZE_MAX, {"a", "bc", "", "d"}},
      {"carriage returns stay", "a\r\nb\r\n", 8, SIZE_MAX, {"a\r", "b\r"}},
      {"torn last line", "a\nbc", 8, SIZE_MAX, {"a", "bc"}},
      {"long lines cut, their rest skipped",
       "0123456789\nab\n0123456789ABCDEF",
       4,
       SIZE_MAX,
       {"0123", "ab", "0123"}},
      {"a line of exactly the limit", "0123\nx\n", 4, SIZE_MAX, {"0123", "x"}},
      {"the sink says no", "a\nb\nc\nd", 8, 2, {"a", "b"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {1U, 2U, 3U, 5U, 64U}) {
      EXPECT_EQ(frame(c.bytes, piece, c.maxLine, c.limit), c.lines)
          << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vorlo::fleetlogs
