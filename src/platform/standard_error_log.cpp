#include "platform/standard_error_log.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace vorlo::platform {
namespace {

namespace fs = std::filesystem;

fs::path numbered(const fs::path& file, int number) {
  fs::path name = file;
  name += "." + std::to_string(number);
  return name;
}

}  // namespace

RotatedLog::RotatedLog(fs::path file, LogRotation rotation)
    : file_(std::move(file)), rotation_(rotation) {}

Status RotatedLog::rotate() {
  std::error_code error;
  if (rotation_.keep <= 0) {
    fs::remove(file_, error);
  } else {
    for (int number = rotation_.keep - 1; number >= 1 && !error; --number) {
      if (fs::exists(numbered(file_, number))) {
        fs::rename(numbered(file_, number), numbered(file_, number + 1), error);
      }
    }
    if (!error) fs::rename(file_, numbered(file_, 1), error);
  }
  if (error) {
    return fail("rotating " + pathToUtf8(file_) + ": " + error.message());
  }
  size_ = 0;
  return {};
}

Status RotatedLog::append(std::string_view data) {
  if (!sized_) {
    std::error_code error;
    const auto size = fs::file_size(file_, error);
    size_ = error ? 0 : static_cast<std::size_t>(size);
    sized_ = true;
  }
  const std::size_t limit = std::max<std::size_t>(rotation_.maxBytes, 1);
  while (!data.empty()) {
    if (size_ > 0 && size_ + data.size() > limit) {
      if (auto rotated = rotate(); !rotated) return rotated;
    }
    const std::size_t piece = std::min(data.size(), limit - size_);
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out.write(data.data(), static_cast<std::streamsize>(piece));
    out.close();
    if (!out) return fail("writing " + pathToUtf8(file_));
    size_ += piece;
    data.remove_prefix(piece);
  }
  return {};
}

Result<std::unique_ptr<StandardErrorLog>> StandardErrorLog::start(
    const fs::path& file, LogRotation rotation) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) {
    return fail("making the folder of " + pathToUtf8(file) + ": " +
                error.message());
  }
  auto pipe = replaceStandardError();
  if (!pipe) return fail(pipe.error());
  return std::unique_ptr<StandardErrorLog>(
      new StandardErrorLog(std::move(*pipe), RotatedLog(file, rotation)));
}

StandardErrorLog::StandardErrorLog(std::unique_ptr<StandardErrorPipe> pipe,
                                   RotatedLog log)
    : pipe_(std::move(pipe)), log_(std::move(log)) {
  pump_ = std::thread([this] {
    char buffer[4096];
    while (const std::size_t got = pipe_->read(buffer, sizeof buffer)) {
      // A log that cannot be written has no one to tell.
      (void)log_.append(std::string_view(buffer, got));
    }
  });
}

StandardErrorLog::~StandardErrorLog() {
  pipe_->restore();
  if (pump_.joinable()) pump_.join();
}

}  // namespace vorlo::platform
