#include "fleetlogs/earlier_runs.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "fleetlogs/fleet.h"

namespace vorlo::fleetlogs {
namespace {

static_assert(std::is_trivially_copyable_v<RunRecord>);
static_assert(sizeof(RunRecord) == 12);

// A run held whole: this byte, then its 12 bytes. A run held as the seconds
// from the one before begins with a byte whose lowest bit is clear.
constexpr std::uint8_t kWhole = 0x01;
constexpr std::size_t kWholeBytes = 1 + sizeof(RunRecord);
// The bits of a held difference below its seconds: the lowest clear, then
// the two marks.
constexpr std::uint64_t kCompletedBit = 0x2;
constexpr std::uint64_t kFailedBit = 0x4;
constexpr unsigned kMarkBits = 3;
// Wider than any two stamps of four-digit years lie apart.
constexpr std::int64_t kMaxDifference = std::int64_t{1} << 40;
constexpr std::size_t kMaxVarintBytes = 10;
// Room for a month of nightly runs at first: most tills have one, and
// growing by steps leaves the steps' bytes unused on the heap.
constexpr std::size_t kFirstRoom = 120;
// Room for runs to come worth less than a copy: the heap hands out bytes
// by 16.
constexpr std::size_t kLooseBytes = 16;

RunRecord runAt(const std::uint8_t* bytes) {
  RunRecord run;
  std::memcpy(&run, bytes, sizeof run);
  return run;
}

void putRun(std::uint8_t* bytes, const RunRecord& run) {
  std::memcpy(bytes, &run, sizeof run);
}

// Writes `value` 7 bits a byte, lowest first; returns the bytes written.
std::size_t putVarint(std::uint8_t* out, std::uint64_t value) {
  std::size_t written = 0;
  while (value >= 0x80) {
    out[written++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[written++] = static_cast<std::uint8_t>(value);
  return written;
}

// Reads the varint at `at`; `at` moves past it.
std::uint64_t varintAt(const std::uint8_t*& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t byte = *at++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

}  // namespace

EarlierRuns::EarlierRuns(std::initializer_list<RunRecord> runs)
    : EarlierRuns(std::span<const RunRecord>(runs.begin(), runs.size())) {}

EarlierRuns::EarlierRuns(std::span<const RunRecord> runs) {
  for (const RunRecord& run : runs) push_back(run);
  shrink_to_fit();
}

EarlierRuns::EarlierRuns(const EarlierRuns& other)
    : size_(other.size_),
      capacity_(other.size_),
      count_(other.count_),
      ascending_(other.ascending_) {
  if (size_ > 0) {
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    std::copy_n(other.bytes_.get(), size_, bytes_.get());
  }
}

EarlierRuns& EarlierRuns::operator=(const EarlierRuns& other) {
  if (this != &other) *this = EarlierRuns(other);
  return *this;
}

EarlierRuns::EarlierRuns(EarlierRuns&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      count_(std::exchange(other.count_, 0)),
      ascending_(std::exchange(other.ascending_, true)) {}

EarlierRuns& EarlierRuns::operator=(EarlierRuns&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  count_ = std::exchange(other.count_, 0);
  ascending_ = std::exchange(other.ascending_, true);
  return *this;
}

void EarlierRuns::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  const std::size_t room =
      std::max({bytes, std::size_t{capacity_} * 2, kFirstRoom});
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(room);
  if (size_ > 0) std::copy_n(bytes_.get(), size_, grown.get());
  bytes_ = std::move(grown);
  capacity_ = static_cast<std::uint32_t>(room);
}

void EarlierRuns::shrink_to_fit() {
  if (capacity_ - size_ < kLooseBytes) return;
  std::unique_ptr<std::uint8_t[]> fitted;
  if (size_ > 0) {
    fitted = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    std::copy_n(bytes_.get(), size_, fitted.get());
  }
  bytes_ = std::move(fitted);
  capacity_ = size_;
}

RunRecord EarlierRuns::back() const { return runAt(bytes_.get()); }

void EarlierRuns::push_back(const RunRecord& run) {
  std::array<std::uint8_t, kWholeBytes> record{};
  std::size_t recordBytes = 0;
  if (count_ > 0) {
    const RunRecord before = back();
    const std::int64_t difference = run.startSeconds() - before.startSeconds();
    ascending_ = ascending_ && difference > 0;
    // Held as the difference only when that gives back the same stamp.
    if (difference > -kMaxDifference && difference < kMaxDifference &&
        before.start.shifted(difference) == run.start) {
      const std::uint64_t zigzag =
          (static_cast<std::uint64_t>(difference) << 1) ^
          static_cast<std::uint64_t>(difference >> 63);
      recordBytes =
          putVarint(record.data(), (zigzag << kMarkBits) |
                                       (run.completed() ? kCompletedBit : 0U) |
                                       (run.failed() ? kFailedBit : 0U));
    }
  }
  if (recordBytes == 0) {
    record[0] = kWhole;
    putRun(record.data() + 1, run);
    recordBytes = kWholeBytes;
  }
  const std::size_t head = size_ == 0 ? kHeadBytes : 0;
  reserve(size_ + head + recordBytes);
  size_ += static_cast<std::uint32_t>(head);
  std::copy_n(record.data(), recordBytes, bytes_.get() + size_);
  size_ += static_cast<std::uint32_t>(recordBytes);
  putRun(bytes_.get(), run);
  ++count_;
  static_assert(kMaxVarintBytes < kWholeBytes);
}

void EarlierRuns::append(const EarlierRuns& other) {
  // Runs added to the ones being read would be read too.
  if (&other == this) {
    append(EarlierRuns(other));
    return;
  }
  for (const RunRecord& run : other) push_back(run);
}

void EarlierRuns::dropOldest(std::size_t count) {
  if (count == 0) return;
  if (count >= count_) {
    *this = EarlierRuns();
    return;
  }
  Iterator at = begin();
  for (std::size_t i = 0; i < count; ++i) ++at;
  // The first run kept is held whole, the ones after it as they were. It
  // takes no more bytes than the runs before it did.
  const RunRecord first = *at;
  const auto rest = static_cast<std::size_t>(at.next_ - bytes_.get());
  std::uint8_t* const records = bytes_.get() + kHeadBytes;
  records[0] = kWhole;
  putRun(records + 1, first);
  std::memmove(records + kWholeBytes, bytes_.get() + rest, size_ - rest);
  size_ = static_cast<std::uint32_t>(kHeadBytes + kWholeBytes + size_ - rest);
  count_ -= static_cast<std::uint32_t>(count);
}

std::vector<RunRecord> EarlierRuns::runs() const {
  std::vector<RunRecord> all;
  all.reserve(count_);
  for (const RunRecord& run : *this) all.push_back(run);
  return all;
}

EarlierRuns::Iterator EarlierRuns::begin() const {
  if (count_ == 0) return {};
  return {records(), bytes_.get() + size_};
}

EarlierRuns::Iterator EarlierRuns::end() const {
  if (count_ == 0) return {};
  const std::uint8_t* const last = bytes_.get() + size_;
  return {last, last};
}

EarlierRuns::Iterator::Iterator(const std::uint8_t* at, const std::uint8_t* end)
    : at_(at), end_(end) {
  read();
}

void EarlierRuns::Iterator::read() {
  if (at_ == end_) return;
  const std::uint8_t* at = at_;
  if (*at == kWhole) {
    std::copy_n(at + 1, sizeof(RunRecord), run_.data());
    next_ = at + kWholeBytes;
    return;
  }
  const std::uint64_t held = varintAt(at);
  next_ = at;
  const std::uint64_t zigzag = held >> kMarkBits;
  const auto difference = static_cast<std::int64_t>(zigzag >> 1) ^
                          -static_cast<std::int64_t>(zigzag & 1);
  const RunRecord before = runAt(run_.data());
  putRun(run_.data(),
         RunRecord(before.start.shifted(difference),
                   (held & kCompletedBit) != 0, (held & kFailedBit) != 0));
}

RunRecord EarlierRuns::Iterator::operator*() const {
  return runAt(run_.data());
}

EarlierRuns::Iterator& EarlierRuns::Iterator::operator++() {
  at_ = next_;
  read();
  return *this;
}

}  // namespace vorlo::fleetlogs
