// The log files of the integrations' output and their rotation; the pump
// that feeds them has a POSIX and a Windows form.
#include "service/run/output_log.h"

#include <fcntl.h>

#include <algorithm>

#include "common/format.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

std::string numbered(const std::string& name, int number) {
  return name + "." + std::to_string(number);
}

}  // namespace

Status rotateFile(const fs::path& file, int keep) {
  auto directory = openDirectoryNoFollow(fs::absolute(file).parent_path());
  if (!directory) return fail(directory.error());
  return rotateFileAt(directory->get(), file.filename().string(), keep, file);
}

Status rotateFileAt(int directory, const std::string& name, int keep,
                    const fs::path& shown) {
  if (keep <= 0) {
    if (auto removed = removeInDirectory(directory, name, shown); !removed) {
      return fail(removed.error());
    }
    return {};
  }
  for (int number = keep - 1; number >= 1; --number) {
    if (auto moved = renameInDirectory(directory, numbered(name, number),
                                       numbered(name, number + 1), shown);
        !moved) {
      return fail(moved.error());
    }
  }
  if (auto moved = renameInDirectory(directory, name, numbered(name, 1), shown);
      !moved) {
    return fail(moved.error());
  }
  return {};
}

RotatingFile::RotatingFile(fs::path file, RotationSettings settings)
    : file_(std::move(file)), settings_(settings) {}

Status RotatingFile::open() {
  if (!directory_) {
    auto opened = openDirectoryNoFollow(fs::absolute(file_).parent_path());
    if (!opened) return fail(opened.error());
    directory_ = std::move(*opened);
  }
  auto opened = openRegularAt(directory_.get(), file_.filename().string(),
                              O_WRONLY | O_CREAT | O_APPEND, 0640, file_);
  if (!opened) return fail(opened.error());
  out_ = std::move(*opened);
  size_ = openFileSize(out_.get());
  endsWithLine_ = true;
  return {};
}

Status RotatingFile::append(std::string_view data) {
  while (!data.empty()) {
    if (!out_) {
      if (auto opened = open(); !opened) return opened;
    }
    const std::size_t room =
        size_ < settings_.maxBytes ? settings_.maxBytes - size_ : 0;
    std::size_t take = std::min(data.size(), room);
    if (take < data.size()) {
      // The file would pass its limit: it ends at the last line feed that
      // fits; a line begun at a line end starts the next file; a line
      // longer than that is cut, so no file grows past the limit and an
      // eighth, line feed or not.
      // A line begun in this file may end in it within an eighth of the
      // limit beyond it.
      const std::size_t slack =
          settings_.maxBytes + settings_.maxBytes / 8 - size_;
      const auto lineEnd = data.substr(0, take).rfind('\n');
      const auto lateEnd =
          endsWithLine_
              ? std::string_view::npos
              : data.substr(0, std::min(data.size(), slack)).find('\n');
      if (lineEnd != std::string_view::npos) {
        take = lineEnd + 1;
      } else if (lateEnd != std::string_view::npos) {
        take = lateEnd + 1;
      } else if (size_ > 0 && endsWithLine_) {
        take = 0;
      }
    }
    if (take == 0) {
      out_.reset();
      if (auto rotated =
              rotateFileAt(directory_.get(), file_.filename().string(),
                           settings_.keep, file_);
          !rotated) {
        return rotated;
      }
      continue;
    }
    if (!writeAllTo(out_.get(), data.substr(0, take))) {
      return fail(pathError("writing", file_));
    }
    size_ += take;
    endsWithLine_ = data[take - 1] == '\n';
    data.remove_prefix(take);
  }
  return {};
}

}  // namespace vorlo::service
