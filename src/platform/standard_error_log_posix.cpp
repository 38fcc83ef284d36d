#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os_error.h"
#include "platform/standard_error_log.h"

namespace vorlo::platform {
namespace {

class PosixPipe final : public StandardErrorPipe {
 public:
  PosixPipe(int readEnd, int saved) : readEnd_(readEnd), saved_(saved) {}
  ~PosixPipe() override {
    restore();
    ::close(readEnd_);
  }
  PosixPipe(const PosixPipe&) = delete;
  PosixPipe& operator=(const PosixPipe&) = delete;

  std::size_t read(char* buffer, std::size_t size) override {
    while (true) {
      const ssize_t got = ::read(readEnd_, buffer, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return 0;
    }
  }

  void restore() override {
    if (restored_) return;
    restored_ = true;
    std::fflush(stderr);
    // Without a standard error to go back to, descriptor 2 must still let
    // go of the pipe.
    const int back =
        saved_ >= 0 ? saved_ : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (back >= 0) {
      ::dup2(back, STDERR_FILENO);
      ::close(back);
    } else {
      ::close(STDERR_FILENO);
    }
  }

 private:
  int readEnd_;
  int saved_;
  bool restored_ = false;
};

}  // namespace

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

Result<std::unique_ptr<StandardErrorPipe>> replaceStandardError() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(osError("making a pipe for standard error", errno));
  }
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  std::fflush(stderr);
  // The copy on descriptor 2 is inherited by programs started from here.
  if (::dup2(ends[1], STDERR_FILENO) < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    if (saved >= 0) ::close(saved);
    return fail(osError("replacing standard error", error));
  }
  ::close(ends[1]);
  return std::make_unique<PosixPipe>(ends[0], saved);
}

}  // namespace vorlo::platform
