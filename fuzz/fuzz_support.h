// Helpers shared by the fuzz targets: property checks that end the run with
// a message libFuzzer keeps, input splitting, and an in-memory file that
// hands out its bytes in pieces of a chosen size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/file.h"

namespace vorlo::fuzz {

// Ends the run as a crash when a property does not hold.
inline void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "broken property: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` cut at every `separator`.
inline std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t cut = text.find(separator);
    parts.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

// A file in memory that gives at most `piece` bytes per read.
class PieceFile final : public uniFile {
 public:
  PieceFile(std::string_view content, std::size_t piece)
      : content_(content), piece_(std::max<std::size_t>(piece, 1)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (pos_ == content_.size()) return std::unexpected(endOfFile());
    const std::size_t n =
        std::min({buffer.size(), piece_, content_.size() - pos_});
    std::copy_n(content_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  Result<std::size_t> Write(std::string_view bytes) override {
    return bytes.size();
  }
  Status Close() override { return {}; }

 private:
  std::string_view content_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace vorlo::fuzz
