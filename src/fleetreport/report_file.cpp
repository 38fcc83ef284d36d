#include "fleetreport/report_file.h"

#include <utility>

#include "files/redact.h"

namespace vorlo::fleetreport {
namespace {

constexpr std::size_t kMostQueued = 2;

}  // namespace

Result<std::unique_ptr<ReportFile>> ReportFile::create(
    const std::string& fileName, const Credentials& login) {
  uniFilerInput input;
  input.fileName = fileName;
  input.userName = login.userName;
  input.password = login.password;
  input.create = true;
  input.addFlag = kOpenTruncate;
  auto file = detectTargetType(fileName) == osType::samba ? newUniFiler(input)
                                                          : localFiler(input);
  if (!file) return fail(redactError(input, file.error()));
  return std::unique_ptr<ReportFile>(
      new ReportFile(std::move(*file), std::move(input)));
}

ReportFile::ReportFile(std::unique_ptr<uniFile> file, uniFilerInput input)
    : file_(std::move(file)),
      input_(std::move(input)),
      writer_([this] { writeQueued(); }) {}

ReportFile::~ReportFile() { (void)finish(); }

std::string ReportFile::freshPiece() {
  const std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string piece = std::move(spare_.back());
  spare_.pop_back();
  piece.clear();
  return piece;
}

void ReportFile::write(std::string piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_.size() < kMostQueued; });
  queued_.push_back(std::move(piece));
  changed_.notify_all();
}

Status ReportFile::finish() {
  {
    const std::lock_guard lock(mutex_);
    if (finishing_) return status_;
    finishing_ = true;
    changed_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  const Status closed = file_->Close();
  if (status_ && !closed) status_ = fail(redactError(input_, closed.error()));
  return status_;
}

void ReportFile::writeQueued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || finishing_; });
    if (queued_.empty()) return;
    std::string piece = std::move(queued_.front());
    queued_.pop_front();
    changed_.notify_all();
    lock.unlock();
    // After an error the rest is dropped: the first error is the report's.
    std::string_view rest = status_ ? std::string_view(piece) : "";
    while (!rest.empty()) {
      const auto written = file_->Write(rest);
      if (!written) {
        status_ = fail(redactError(input_, written.error()));
        break;
      }
      rest.remove_prefix(*written);
    }
    lock.lock();
    spare_.push_back(std::move(piece));
  }
}

Status writeReportFile(const std::string& fileName, const Credentials& login,
                       std::string content) {
  auto file = ReportFile::create(fileName, login);
  if (!file) return fail(file.error());
  (*file)->write(std::move(content));
  return (*file)->finish();
}

}  // namespace vorlo::fleetreport
