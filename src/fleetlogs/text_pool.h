// Texts of the logs held once for the whole fleet: the names of
// integrations, their versions, steps, reasons and the folders their logs
// were kept in repeat from till to till, and a till holds a 4-byte
// `PooledText` of each (a fleet holds seven per till and integration).
//
// The pool lives as long as the fleet read with it (Fleet::texts), and the
// texts it gives stay valid as long as the pool. Thread-safe: the log
// reader's threads put texts in at once, and read those of each other.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorlo::fleetlogs {

class TextPool;

// A text held in a pool, named by its number: 4 bytes instead of a view's
// 16. Reads as the text it names; the empty text needs no pool.
class PooledText {
 public:
  PooledText() = default;
  // The text put in the process's own pool: for texts made by hand rather
  // than read (the few of a test or a page rendered from its document).
  explicit PooledText(std::string_view text);
  PooledText(const char* text)  // NOLINT: a pooled text is text
      : PooledText(std::string_view(text)) {}

  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT: as above
  bool empty() const { return id_ == 0; }
  // Whether it names a text at all: a name given by `TextPool::name()` is
  // held even when it is the empty text.
  bool held() const { return id_ != 0; }
  std::size_t size() const { return view().size(); }
  const char* data() const { return view().data(); }

  friend bool operator==(PooledText a, PooledText b) {
    return a.id_ == b.id_ || a.view() == b.view();
  }
  friend bool operator==(PooledText a, std::string_view b) {
    return a.view() == b;
  }
  friend bool operator==(PooledText a, const char* b) {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(PooledText a, PooledText b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(PooledText a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::ostream& operator<<(std::ostream& out, PooledText text) {
    return out << text.view();
  }

 private:
  friend class TextPool;
  explicit PooledText(std::uint32_t id, int /*fromPool*/) : id_(id) {}
  std::uint32_t id_ = 0;
};

class TextPool {
 public:
  TextPool() = default;
  ~TextPool();
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // The same text held in the pool: the same number for the same text. An
  // empty text needs no room.
  PooledText intern(std::string_view text);
  // A number of its own for `text`, not looked for again, and given even
  // for the empty text: for names given once each (a log's name), which
  // must be told from no name at all. The same name given twice reads the
  // same, and equals itself.
  PooledText name(std::string_view text);

  // The process's own pool, for texts made by hand rather than read.
  static TextPool& own();

  // The text numbered `id`, of any pool still alive.
  static std::string_view textOf(std::uint32_t id);

 private:
  // Texts are spread over shards by their hash, so that threads seldom wait
  // for each other.
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string_view, std::uint32_t> texts;
    // Texts are copied into blocks one after another.
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t freeInBlock = 0;
    char* next = nullptr;
  };
  // The held text in its shard, with its number (0 until it is asked for):
  // the shard's lock is held.
  std::pair<std::string_view, std::uint32_t&> held(Shard& shard,
                                                   std::string_view text);
  // A copy of `text` in the shard's blocks: the shard's lock is held.
  static std::string_view copied(Shard& shard, std::string_view text);
  // A copy of `text` in the pool, not looked for again.
  std::string_view keep(std::string_view text);
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kBlockBytes = std::size_t{16} * 1024;
  std::array<Shard, kShards> shards_;
};

}  // namespace vorlo::fleetlogs
