#include "platform/shared_append.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "common/format.h"
#include "platform/messages.h"

namespace vorlo::platform {

namespace {

// Step 1, with other writers waited out as the policy says; `seed` varies
// the pauses between writers.
std::expected<std::unique_ptr<ExclusiveFile>, Error> openWaiting(
    const ExclusiveOpen& open, const SharedAppendPolicy& policy,
    std::uint32_t seed) {
  busyBackoff backoff(policy.limit, seed);
  for (;;) {
    auto opened = open();
    if (opened) return std::move(*opened);
    if (!opened.error().inUse) return std::unexpected(opened.error().error);
    const auto pause = backoff.next();
    if (!pause) {
      return std::unexpected(errorf(kStillInUseByAnotherWriter,
                                    {std::to_string(policy.limit.count())}));
    }
    policy.clock.get().wait(*pause);
  }
}

// Steps 2 to 4 on an opened file. The file is closed on every way out.
Status appendTo(ExclusiveFile& file, std::string_view bytes) {
  if (Status end = file.seekToEnd(); !end) {
    (void)file.close();
    return fail(std::string(kFindingEndOfFile) + end.error().message());
  }
  if (Status written = file.writeAll(bytes); !written) {
    (void)file.close();
    return written;
  }
  return file.close();
}

// A file that many processes append to: each Write is one whole entry,
// written as the contract in shared_append.h says.
class SharedAppendFile final : public uniFile {
 public:
  SharedAppendFile(ExclusiveOpen open, SharedAppendPolicy policy)
      : open_(std::move(open)),
        policy_(policy),
        random_(std::random_device{}()) {}

  Result<std::size_t> Read(std::span<char>) override {
    return fail(std::string(kReadingSharedAppend));
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (closed_) return fail(std::string(kFileAlreadyClosed));
    auto file =
        openWaiting(open_, policy_, static_cast<std::uint32_t>(random_()));
    if (!file) return std::unexpected(file.error());
    if (Status appended = appendTo(**file, bytes); !appended) {
      return std::unexpected(appended.error());
    }
    return bytes.size();
  }

  Status Close() override {
    closed_ = true;
    return {};
  }

 private:
  ExclusiveOpen open_;
  SharedAppendPolicy policy_;
  std::minstd_rand random_;
  bool closed_ = false;
};

}  // namespace

busyBackoff::busyBackoff(std::chrono::milliseconds limit, std::uint32_t seed)
    : limit_(limit), state_(seed) {}

std::optional<std::chrono::milliseconds> busyBackoff::next() {
  constexpr std::chrono::milliseconds kLongestPause{100};
  if (spent_ >= limit_) return std::nullopt;
  ceiling_ = std::min(ceiling_ * 2, kLongestPause);
  std::minstd_rand random(state_);
  state_ = static_cast<std::uint32_t>(random());
  std::uniform_int_distribution<std::int64_t> draw(1, ceiling_.count());
  const std::chrono::milliseconds pause =
      std::min(std::chrono::milliseconds(draw(random)), limit_ - spent_);
  spent_ += pause;
  return pause;
}

Result<std::unique_ptr<uniFile>> openSharedAppend(
    ExclusiveOpen open, const SharedAppendPolicy& policy) {
  // Opened once now, so a missing file is created (or reported) at once.
  auto file = openWaiting(open, policy, std::random_device{}());
  if (!file) return std::unexpected(file.error());
  if (Status closed = (*file)->close(); !closed) {
    return std::unexpected(closed.error());
  }
  return std::make_unique<SharedAppendFile>(std::move(open), policy);
}

}  // namespace vorlo::platform
