#include "service/run/output_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

fs::path numbered(const fs::path& file, int number) {
  return fs::path(file.string() + "." + std::to_string(number));
}

}  // namespace

Status rotateFile(const fs::path& file, int keep) {
  std::error_code ec;
  if (keep <= 0) {
    fs::remove(file, ec);
    if (ec)
      return fail(errorf("removing %s: %s", {file.string(), ec.message()}));
    return {};
  }
  for (int number = keep - 1; number >= 1; --number) {
    if (fs::exists(numbered(file, number), ec)) {
      fs::rename(numbered(file, number), numbered(file, number + 1), ec);
      if (ec) {
        return fail(errorf("rotating %s: %s", {file.string(), ec.message()}));
      }
    }
  }
  fs::rename(file, numbered(file, 1), ec);
  if (ec) return fail(errorf("rotating %s: %s", {file.string(), ec.message()}));
  return {};
}

RotatingFile::RotatingFile(fs::path file, RotationSettings settings)
    : file_(std::move(file)), settings_(settings) {}

Status RotatingFile::append(std::string_view data) {
  while (!data.empty()) {
    if (out_ && size_ >= settings_.maxBytes && endsWithLine_) {
      out_.reset();
      if (auto rotated = rotateFile(file_, settings_.keep); !rotated) {
        return rotated;
      }
    }
    if (!out_) {
      out_.reset(::open(file_.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                        0644));
      if (!out_) return fail(pathError("opening", file_));
      struct stat info {};
      size_ = ::fstat(out_.get(), &info) == 0
                  ? static_cast<std::size_t>(info.st_size)
                  : 0;
    }
    // Up to the end of the line that reaches the limit, so that the next
    // piece goes to a new file.
    std::size_t take = data.size();
    const std::size_t room =
        size_ < settings_.maxBytes ? settings_.maxBytes - size_ : 0;
    if (take > room) {
      const auto lineEnd = data.find('\n', room == 0 ? 0 : room - 1);
      if (lineEnd != std::string_view::npos) take = lineEnd + 1;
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
