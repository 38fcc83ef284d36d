#include "fleetlogs/text_pool.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace vorlo::fleetlogs {
namespace {

// The numbers of all pools' texts: a number stands for the same text as
// long as its pool lives, and is never given again. Numbers are handed out
// in pages of texts that never move (up to 2^28 texts), so that any thread
// reads a text without a lock while others add to them; a text's number reaches
// another thread only through what the pool's lock, or the reader's, hands
// over.
class TextNumbers {
 public:
  static TextNumbers& all() {
    static TextNumbers numbers;
    return numbers;
  }

  std::uint32_t add(std::string_view text) {
    const std::lock_guard lock(mutex_);
    const std::uint32_t id = next_++;
    std::atomic<std::string_view*>& page = pages_.at(id / kPageTexts);
    std::string_view* texts = page.load(std::memory_order_relaxed);
    if (texts == nullptr) {
      texts = new std::string_view[kPageTexts];
      page.store(texts, std::memory_order_release);
    }
    texts[id % kPageTexts] = text;
    return id;
  }

  std::string_view text(std::uint32_t id) const {
    return pages_[id / kPageTexts].load(
        std::memory_order_acquire)[id % kPageTexts];
  }

 private:
  static constexpr std::uint32_t kPageTexts = 4096;
  std::mutex mutex_;
  std::uint32_t next_ = 1;  // 0 is the empty text
  std::array<std::atomic<std::string_view*>, std::size_t{1} << 16> pages_{};
};

}  // namespace

PooledText::PooledText(std::string_view text) {
  *this = TextPool::own().intern(text);
}

std::string_view PooledText::view() const {
  if (id_ == 0) return {};
  return TextPool::textOf(id_);
}

std::string_view TextPool::textOf(std::uint32_t id) {
  return TextNumbers::all().text(id);
}

TextPool& TextPool::own() {
  static TextPool pool;
  return pool;
}

TextPool::~TextPool() = default;

std::pair<std::string_view, std::uint32_t&> TextPool::held(
    Shard& shard, std::string_view text) {
  if (const auto at = shard.texts.find(text); at != shard.texts.end()) {
    return {at->first, at->second};
  }
  const auto at = shard.texts.emplace(copied(shard, text), 0);
  return {at.first->first, at.first->second};
}

std::string_view TextPool::copied(Shard& shard, std::string_view text) {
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
  return {copy, text.size()};
}

PooledText TextPool::intern(std::string_view text) {
  if (text.empty()) return {};
  Shard& shard = shards_[std::hash<std::string_view>{}(text) % kShards];
  const std::lock_guard lock(shard.mutex);
  auto [view, id] = held(shard, text);
  if (id == 0) id = TextNumbers::all().add(view);
  return PooledText(id, 0);
}

PooledText TextPool::name(std::string_view text) {
  return PooledText(TextNumbers::all().add(keep(text)), 0);
}

std::string_view TextPool::keep(std::string_view text) {
  if (text.empty()) return {};
  Shard& shard = shards_[std::hash<std::string_view>{}(text) % kShards];
  const std::lock_guard lock(shard.mutex);
  return copied(shard, text);
}

}  // namespace vorlo::fleetlogs
