// The shared append: many processes, on any number of machines, appending
// entries to one file (a fleet's run log on a share) without overwriting or
// splitting each other's entries. One protocol for every system; each
// system only supplies the exclusive open of one file (ExclusiveOpen).
//
// The contract. Opening a shared append opens the file once as step 1
// below (creating it when asked, or failing when it is missing) and closes
// it again: no handle is held between entries. Each Write then
//   1. opens the file with write access while every other writer is shut
//      out (readers are let in);
//   2. takes the end of file from the file server at that moment;
//   3. writes the whole entry there;
//   4. closes the file.
// An open that finds the file held by another writer is tried again after a
// pause from busyBackoff, made by the policy's clock, until the pauses add
// up to the policy's limit; the open, or that Write, then fails with
// "the file stayed in use by another writer for <limit> ms" and the entry is
// not in the file. Any other failure fails the open or the Write at once,
// with the system's text. Reading a shared append is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "platform/file.h"

namespace vorlo::platform {

// How long an append waits for other writers, and what makes its pauses.
struct SharedAppendPolicy {
  // About 10 s: far longer than any other writer holds the file for one
  // entry.
  std::chrono::milliseconds limit{10'000};
  // Never null; must outlive every file opened under the policy.
  std::reference_wrapper<Clock> clock = systemClock();
};

// The pauses between attempts to open a file that another writer holds.
// Each pause is drawn at random between 1 ms and a ceiling that doubles from
// 2 ms up to 100 ms, so writers that collided spread out; the pauses add up
// to `limit` at most. next() gives nothing once the limit is spent. The same
// seed gives the same pauses.
class busyBackoff {
 public:
  busyBackoff(std::chrono::milliseconds limit, std::uint32_t seed);
  std::optional<std::chrono::milliseconds> next();

 private:
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds spent_{0};
  std::chrono::milliseconds ceiling_{1};
  std::uint32_t state_;
};

// A file opened by step 1 of the protocol. Closed by close() or, on a way
// out without it, by the destructor.
class ExclusiveFile {
 public:
  virtual ~ExclusiveFile() = default;
  // Step 2: moves the position to the end of file the server reports now.
  virtual Status seekToEnd() = 0;
  // Step 3: writes all of `bytes` at the position.
  virtual Status writeAll(std::string_view bytes) = 0;
  // Step 4. Returns the system's close result.
  virtual Status close() = 0;
};

// Why an exclusive open failed: the system's text, and whether another
// writer holds the file (a sharing violation, which is waited out).
struct ExclusiveOpenFailure {
  Error error;
  bool inUse = false;
};

// Step 1 for one file: opens it with write access and other writers shut
// out, creating it when the open mode asks for that.
using ExclusiveOpen = std::function<
    std::expected<std::unique_ptr<ExclusiveFile>, ExclusiveOpenFailure>()>;

// Opens the shared append of the file that `open` opens, as the contract
// above says. `open` is kept for the file's Writes.
[[nodiscard]] Result<std::unique_ptr<uniFile>> openSharedAppend(
    ExclusiveOpen open, const SharedAppendPolicy& policy);

}  // namespace vorlo::platform
