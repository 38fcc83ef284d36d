// The output pump on Windows: a thread for each pipe, reading it to its end
// with blocking reads (an anonymous pipe has no readiness to wait on), all
// appending under one lock so that the log files are written one at a time.
// A stop reads what each pipe holds at that moment and no more:
// CancelSynchronousIo ends a read that waits for a writer that goes on.
#include <io.h>
#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "service/run/output_log.h"

namespace vorlo::service {

namespace fs = std::filesystem;

struct OutputPump::State {
  explicit State(RotationSettings rotation) : settings(rotation) {}

  RotationSettings settings;
  std::mutex appending;  // one append at a time, as on one thread
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::thread> readers;
};

namespace {

// Bytes waiting in the pipe `pipe`; 0 when none or when it has ended.
DWORD waiting(HANDLE pipe) {
  DWORD available = 0;
  return ::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)
             ? available
             : 0;
}

}  // namespace

OutputPump::OutputPump(RotationSettings settings)
    : state_(std::make_unique<State>(settings)) {}

OutputPump::~OutputPump() {
  state_->stopping = true;
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(state_->mutex);
    readers = std::move(state_->readers);
  }
  for (std::thread& reader : readers) {
    // std::thread is a winpthreads thread here; this is its Windows thread.
    const HANDLE thread = ::pthread_gethandle(reader.native_handle());
    // A read may begin after a cancel: cancel again until the thread ends.
    while (::WaitForSingleObject(thread, 10) == WAIT_TIMEOUT) {
      ::CancelSynchronousIo(thread);
    }
    reader.join();
  }
}

void OutputPump::add(platform::UniqueFd readEnd, const fs::path& file) {
  State* state = state_.get();
  std::lock_guard lock(state->mutex);
  state->readers.emplace_back([state, pipe = std::move(readEnd),
                               file]() mutable {
    RotatingFile log(file, state->settings);
    const HANDLE handle =
        reinterpret_cast<HANDLE>(::_get_osfhandle(pipe.get()));
    std::vector<char> buffer(kPumpChunk);
    const auto readChunk = [&](DWORD most) {
      DWORD got = 0;
      if (!::ReadFile(handle, buffer.data(), most, &got, nullptr) || got == 0) {
        return false;
      }
      std::lock_guard appendLock(state->appending);
      // A log file that cannot be written loses this output, not the
      // program: the pipe is still read.
      (void)log.append(std::string_view(buffer.data(), got));
      return true;
    };
    while (!state->stopping && readChunk(static_cast<DWORD>(buffer.size()))) {
    }
    // What is buffered now, and no more.
    for (int i = 0; i < kPipeChunks; ++i) {
      const DWORD available = waiting(handle);
      if (available == 0) break;
      if (!readChunk(
              std::min<DWORD>(available, static_cast<DWORD>(buffer.size())))) {
        break;
      }
    }
  });
}

}  // namespace vorlo::service
