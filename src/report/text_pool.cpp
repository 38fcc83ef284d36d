#include "report/text_pool.h"

#include <algorithm>
#include <functional>

namespace vorlo::report {

std::string_view TextPool::intern(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t hash = std::hash<std::string_view>{}(text);
  Shard& shard = shards_[hash % kShards];
  const std::lock_guard lock(shard.mutex);
  if (const auto at = shard.texts.find(text); at != shard.texts.end()) {
    return *at;
  }
  char* copy = nullptr;
  if (text.size() > kBlockBytes / 4) {
    // A long text gets a block of its own, and the current block stays.
    copy = shard.blocks.emplace_back(new char[text.size()]).get();
  } else {
    if (shard.freeInBlock < text.size()) {
      shard.next = shard.blocks.emplace_back(new char[kBlockBytes]).get();
      shard.freeInBlock = kBlockBytes;
    }
    copy = shard.next;
    shard.next += text.size();
    shard.freeInBlock -= text.size();
  }
  std::copy(text.begin(), text.end(), copy);
  const std::string_view held(copy, text.size());
  shard.texts.insert(held);
  return held;
}

}  // namespace vorlo::report
