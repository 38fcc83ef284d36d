/*
 * Picks an opener from the start of the name and wraps the opened target in a ufr, which forwards
 * reads and writes to it. A share also hands over a release function that the wrapper runs once
 * the file is closed; the other kinds get one that does nothing. The end of the data travels as an
 * error value, endOfFile(), which readAll turns into normal completion.
 */
#include "files/unifile.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "files/http_filer.h"
#include "files/messages.h"
#include "files/redact.h"
#include "files/samba_filer.h"
#include "platform/platform.h"

namespace vorlo {

std::string_view osTypeName(osType type) {
  switch (type) {
    case osType::local:
      return "local";
    case osType::samba:
      return "samba";
    case osType::http:
      return "http";
  }
  return "local";
}

osType detectTargetType(std::string_view fileName) {
  if (fileName.starts_with("smb") || fileName.starts_with("\\\\")) {
    return osType::samba;
  }
  if (fileName.starts_with("http")) {
    return osType::http;
  }
  return osType::local;
}

int openMode(const uniFilerInput& input) {
  // The flags are added, not or-ed, so a flag must not come in twice: kOpenCreate in addFlag
  // together with create would give a different mode.
  return (input.readOnly ? 0 : kOpenReadWrite) +
         (input.create ? kOpenCreate : 0) + input.addFlag;
}

namespace {
Status closeNothing() { return {}; }
}  // namespace

Result<std::unique_ptr<uniFile>> localFiler(const uniFilerInput& input) {
  auto file = platform::openLocalFile(input.fileName, openMode(input), 0644);
  if (!file) {
    return std::unexpected(errorf(kOpeningFileError, {file.error().message()}));
  }
  return std::move(*file);
}

Result<std::unique_ptr<uniFile>> newUniFiler(const uniFilerInput& input) {
  std::unique_ptr<uniFile> target;
  std::function<Status()> close = closeNothing;
  switch (detectTargetType(input.fileName)) {
    case osType::local: {
      auto opened = localFiler(input);
      if (!opened) return std::unexpected(opened.error());
      target = std::move(*opened);
      break;
    }
    case osType::samba: {
      auto opened = sambaFiler(input);
      if (!opened) return std::unexpected(redactError(input, opened.error()));
      target = std::move(opened->file);
      // With the Windows opener this function holds the session's shared_ptr, so the connection
      // lives as long as the wrapper keeps it.
      close = std::move(opened->shareClose);
      break;
    }
    case osType::http: {
      auto opened = httpFiler(input);
      if (!opened) return std::unexpected(redactError(input, opened.error()));
      target = std::move(*opened);
      break;
    }
  }
  return std::make_unique<ufr>(input.fileName, std::move(target),
                               std::move(close));
}

ufr::ufr(std::string fileName, std::unique_ptr<uniFile> fi,
         std::function<Status()> close)
    : fileName_(std::move(fileName)),
      fi_(std::move(fi)),
      close_(std::move(close)) {}

// A uniFile dropped without Close still releases its target and connection.
ufr::~ufr() {
  // A destructor cannot return the status, so a caller who needs the result must call Close
  // itself.
  if (!closed_) (void)Close();
}

Result<std::size_t> ufr::Read(std::span<char> buffer) {
  return fi_->Read(buffer);
}

Result<std::size_t> ufr::Write(std::string_view bytes) {
  return fi_->Write(bytes);
}

Status ufr::Close() {
  if (closed_) return {};
  // Set before the target is closed, so a second call, or the destructor, returns success and
  // releases nothing twice, even if this close fails.
  closed_ = true;
  Status result = fi_->Close();
  if (close_) (void)close_();
  return result;
}

Result<std::size_t> bufferCloser::Read(std::span<char> buffer) {
  if (readPos_ < buf_.size()) {
    const std::size_t n = std::min(buffer.size(), buf_.size() - readPos_);
    std::memcpy(buffer.data(), buf_.data() + readPos_, n);
    readPos_ += n;
    return n;
  }
  // Reached on the first read after the last byte was handed out. Resetting the position along
  // with the buffer lets a later Write be read from its first byte.
  buf_.clear();
  readPos_ = 0;
  if (buffer.empty()) return 0;
  return std::unexpected(endOfFile());
}

Result<std::size_t> bufferCloser::Write(std::string_view bytes) {
  buf_.append(bytes);
  return bytes.size();
}

Status bufferCloser::Close() {
  buf_.clear();
  buf_.shrink_to_fit();
  readPos_ = 0;
  return {};
}

Result<std::string> readAll(uniFile& file) {
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    auto n = file.Read(chunk);
    if (!n) {
      // A successful read of 0 bytes does not end the loop, so a target must report its end as
      // endOfFile(). On another error the content read so far is dropped.
      if (n.error().sameAs(endOfFile())) return content;
      return std::unexpected(n.error());
    }
    content.append(chunk, *n);
  }
}

}  // namespace vorlo
