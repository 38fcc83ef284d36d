// Texts of the logs held once for the whole fleet: the names of
// integrations, their versions, steps, reasons and the folders their logs
// were kept in repeat from till to till, and a till holds a view of each.
//
// The pool lives as long as the fleet read with it (Fleet::texts), and the
// views it gives stay valid as long as the pool. Thread-safe: the log
// reader's threads put texts in at once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorlo::report {

class TextPool {
 public:
  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // A view of the same text held in the pool: the same view for the same
  // text. An empty text needs no room.
  std::string_view intern(std::string_view text);

 private:
  // Texts are spread over shards by their hash, so that threads seldom wait
  // for each other.
  struct Shard {
    std::mutex mutex;
    std::unordered_set<std::string_view> texts;
    // Texts are copied into blocks one after another.
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t freeInBlock = 0;
    char* next = nullptr;
  };
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kBlockBytes = std::size_t{16} * 1024;
  std::array<Shard, kShards> shards_;
};

}  // namespace vorlo::report
