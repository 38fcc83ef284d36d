#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/format.h"
#include "service/run/output_log.h"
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
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(pathError("removing", shown));
    }
    return {};
  }
  // renameat() acts on the names in `directory` and follows no link.
  for (int number = keep - 1; number >= 1; --number) {
    if (::renameat(directory, numbered(name, number).c_str(), directory,
                   numbered(name, number + 1).c_str()) != 0 &&
        errno != ENOENT) {
      return fail(pathError("rotating", shown));
    }
  }
  if (::renameat(directory, name.c_str(), directory,
                 numbered(name, 1).c_str()) != 0 &&
      errno != ENOENT) {
    return fail(pathError("rotating", shown));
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
  struct stat info {};
  size_ = ::fstat(out_.get(), &info) == 0
              ? static_cast<std::size_t>(info.st_size)
              : 0;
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
    for (std::string_view piece = data.substr(0, take); !piece.empty();) {
      const ssize_t written = ::write(out_.get(), piece.data(), piece.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("writing", file_));
      }
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    size_ += take;
    endsWithLine_ = data[take - 1] == '\n';
    data.remove_prefix(take);
  }
  return {};
}

OutputPump::OutputPump(RotationSettings settings) : settings_(settings) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(ends[0]);
    wakeWrite_.reset(ends[1]);
  }
  thread_ = std::thread([this] { run(); });
}

OutputPump::~OutputPump() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void OutputPump::add(platform::UniqueFd readEnd, const fs::path& file) {
  {
    std::lock_guard lock(mutex_);
    added_.push_back(Sink{std::move(readEnd), RotatingFile(file, settings_)});
  }
  wake();
}

void OutputPump::wake() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
}

void OutputPump::run() {
  std::vector<Sink> sinks;
  std::vector<char> buffer(kPumpChunk);
  // Reads one chunk from `sink`; false once its pipe has ended.
  const auto readChunk = [&buffer](Sink& sink) {
    while (true) {
      const ssize_t got = ::read(sink.pipe.get(), buffer.data(), buffer.size());
      if (got > 0) {
        // A log file that cannot be written loses this output, not the
        // program: the pipe is still read.
        (void)sink.file.append(
            std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && errno == EAGAIN;
    }
  };
  while (true) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      for (Sink& sink : added_) sinks.push_back(std::move(sink));
      added_.clear();
      stopping = stopping_;
    }
    if (stopping) {
      // What is buffered now, and no more: a writer that goes on cannot
      // hold the service's shutdown.
      for (Sink& sink : sinks) {
        for (int i = 0; i < kPipeChunks && readChunk(sink); ++i) {
        }
      }
      return;
    }
    std::vector<pollfd> polled;
    polled.push_back(pollfd{wakeRead_.get(), POLLIN, 0});
    for (const Sink& sink : sinks) {
      polled.push_back(pollfd{sink.pipe.get(), POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    if (polled[0].revents != 0) {
      char ignored[64];
      while (::read(wakeRead_.get(), ignored, sizeof ignored) > 0) {
      }
    }
    // One chunk from each ready pipe per round: a program that writes
    // without pause waits in its full pipe while the others are served.
    std::vector<Sink> open;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if (polled[i + 1].revents == 0 || readChunk(sinks[i])) {
        open.push_back(std::move(sinks[i]));
      }
    }
    sinks = std::move(open);
  }
}

}  // namespace vorlo::service
