// A till's earlier runs, held compactly: a fleet holds a month of them for
// each of its tills.
//
// Nightly runs of one till share their offset and form and lie about a day
// apart, so a run is held as the seconds from the run added before it (a
// varint, with its two marks: three bytes for a day) when that gives back
// its start exactly, and whole (thirteen bytes) otherwise: the first run, a
// run of another offset, form or fraction, a leap second. Runs are kept in
// the order added; the record of how a till's runs are ordered and which
// are copies is TillHistory's (`till_history.h`), which compacts them.
//
// The runs are `RunRecord` (`fleet.h`), held by their bytes: it is
// trivially copyable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace vorlo::fleetlogs {

struct RunRecord;

class EarlierRuns {
 public:
  EarlierRuns() = default;
  EarlierRuns(std::initializer_list<RunRecord> runs);
  explicit EarlierRuns(std::span<const RunRecord> runs);
  EarlierRuns(const EarlierRuns& other);
  EarlierRuns& operator=(const EarlierRuns& other);
  EarlierRuns(EarlierRuns&& other) noexcept;
  EarlierRuns& operator=(EarlierRuns&& other) noexcept;
  ~EarlierRuns() = default;

  void push_back(const RunRecord& run);
  // Adds the runs of `other` after these, in their order.
  void append(const EarlierRuns& other);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The run added last; only when not empty.
  RunRecord back() const;
  // Whether each run starts later than the run added before it: the runs are
  // then in order of their start, and no two have the same.
  bool ascending() const { return ascending_; }
  // Drops the `count` runs added first.
  void dropOldest(std::size_t count);
  // All the runs, in the order added.
  std::vector<RunRecord> runs() const;
  // Lets go of the room held for runs still to come, unless it is a few
  // bytes.
  void shrink_to_fit();
  // The bytes held on the heap for the runs.
  std::size_t bytes() const { return capacity_; }

  // Gives the runs in the order added, each as a value.
  class Iterator {
   public:
    using value_type = RunRecord;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    Iterator() = default;
    RunRecord operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class EarlierRuns;
    Iterator(const std::uint8_t* at, const std::uint8_t* end);
    void read();
    const std::uint8_t* at_ = nullptr;    // the run given
    const std::uint8_t* next_ = nullptr;  // the run after it
    const std::uint8_t* end_ = nullptr;
    // The bytes of the run given.
    alignas(std::uint32_t) std::array<std::uint8_t, 12> run_{};
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  void reserve(std::size_t bytes);
  // The bytes after the head (the run added last, whole): the runs.
  const std::uint8_t* records() const { return bytes_.get() + kHeadBytes; }
  static constexpr std::size_t kHeadBytes = 12;

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint32_t size_ = 0;  // bytes used, the head's with them
  std::uint32_t capacity_ = 0;
  std::uint32_t count_ = 0;
  bool ascending_ = true;
};
static_assert(sizeof(EarlierRuns) == 24);

}  // namespace vorlo::fleetlogs
