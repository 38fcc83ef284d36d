#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "service/run/output_log.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

struct Sink {
  platform::UniqueFd pipe;
  RotatingFile file;
};

}  // namespace

struct OutputPump::State {
  explicit State(RotationSettings rotation) : settings(rotation) {}
  void run();
  void wake();

  RotationSettings settings;
  std::mutex mutex;
  std::vector<Sink> added;  // handed to the thread on its next turn
  bool stopping = false;
  platform::UniqueFd wakeRead;
  platform::UniqueFd wakeWrite;
  std::thread thread;
};

OutputPump::OutputPump(RotationSettings settings)
    : state_(std::make_unique<State>(settings)) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    state_->wakeRead.reset(ends[0]);
    state_->wakeWrite.reset(ends[1]);
  }
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

OutputPump::~OutputPump() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  state_->thread.join();
}

void OutputPump::add(platform::UniqueFd readEnd, const fs::path& file) {
  {
    std::lock_guard lock(state_->mutex);
    state_->added.push_back(
        Sink{std::move(readEnd), RotatingFile(file, state_->settings)});
  }
  state_->wake();
}

void OutputPump::State::wake() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite.get(), &byte, 1);
}

void OutputPump::State::run() {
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
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      for (Sink& sink : added) sinks.push_back(std::move(sink));
      added.clear();
      stop = stopping;
    }
    if (stop) {
      // What is buffered now, and no more: a writer that goes on cannot
      // hold the service's shutdown.
      for (Sink& sink : sinks) {
        for (int i = 0; i < kPipeChunks && readChunk(sink); ++i) {
        }
      }
      return;
    }
    std::vector<pollfd> polled;
    polled.push_back(pollfd{wakeRead.get(), POLLIN, 0});
    for (const Sink& sink : sinks) {
      polled.push_back(pollfd{sink.pipe.get(), POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    if (polled[0].revents != 0) {
      char ignored[64];
      while (::read(wakeRead.get(), ignored, sizeof ignored) > 0) {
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
