// Files on SMB shares through libsmbclient (loaded at run time, see
// smbclient_api.h).
//
// Each share file gets a libsmbclient context of its own, and with it its
// own TCP connection, SMB session and mounted share. Freeing the context with
// shutdown unmounts the share, logs off and closes the connection.
//
// Appending is done entry by entry under a share mode that denies other
// writers (see sambaFiler in targets.h). libsmbclient's own O_APPEND cannot
// serve a shared log: it asks the server for the end of file once, at open,
// and then writes at its own offset, over what other writers added since.

#include "files/samba_filer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "common/format.h"
#include "files/redact.h"
#include "files/samba_path.h"
#include "files/smbclient_api.h"
#include "platform/os_error.h"

namespace vorlo {

namespace {

constexpr std::uint16_t kSmbPort = 445;

// Copies `text` into a buffer of `size` bytes given by libsmbclient. A text
// that does not fit is not cut short (that would log in with another
// password); the field is left empty instead and the login fails.
void copyField(char* buffer, int size, const std::string& text) {
  if (buffer == nullptr || size <= 0) return;
  if (text.size() >= static_cast<std::size_t>(size)) {
    buffer[0] = '\0';
    return;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

void swallowLog(void*, int, const char*) {}

// libsmbclient reports a sharing violation (the file is open elsewhere with
// a share mode that excludes this open) as EBUSY.
bool isSharingViolation(int error) { return error == EBUSY; }

// Native open flags of an open mode.
int nativeFlags(int mode) {
  int flags = (mode & kOpenReadWrite) != 0 ? O_RDWR : O_RDONLY;
  if ((mode & kOpenCreate) != 0) flags |= O_CREAT;
  if ((mode & kOpenTruncate) != 0) flags |= O_TRUNC;
  if ((mode & kOpenAppend) != 0) flags |= O_APPEND;
  return flags;
}

}  // namespace

// One libsmbclient context: the connection, session and mounted share of one
// share file, and the credentials its login callback hands out. Released by
// release() or, at the latest, by the destructor.
class sambaSession {
 public:
  // `denyWriters`: files are opened with a share mode that lets other
  // openers read but not write.
  sambaSession(const SmbClientApi& api, std::string userName,
               std::string password, bool denyWriters = false)
      : api_(api),
        userName_(std::move(userName)),
        password_(std::move(password)),
        denyWriters_(denyWriters) {}
  ~sambaSession() { release(); }
  sambaSession(const sambaSession&) = delete;
  sambaSession& operator=(const sambaSession&) = delete;

  const SmbClientApi& api() const { return api_; }
  // The context, or nullptr once released.
  SMBCCTX* context() const { return context_; }

  // Makes and sets up the context. The connection is made by the first
  // operation on the share.
  Status open() {
    context_ = api_.newContext();
    if (context_ == nullptr) {
      return std::unexpected(errorf(
          "Samba server connection, error: %s",
          {"creating an SMB client context: " + platform::errnoText(errno)}));
    }
    // Nothing of the library reaches the console.
    api_.setDebug(context_, 0);
    api_.setLogCallback(context_, nullptr, swallowLog);
    api_.setOptionDebugToStderr(context_, 0);
    // NTLM with the given user name and password only.
    api_.setOptionUseKerberos(context_, 0);
    api_.setOptionFallbackAfterKerberos(context_, 0);
    api_.setOptionUseCCache(context_, 0);
    api_.setOptionNoAutoAnonymousLogin(context_, 1);
    api_.setWorkgroup(context_, "");
    api_.setNetbiosName(context_, "");
    api_.setUser(context_, userName_.c_str());
    api_.setOptionUserData(context_, this);
    api_.setFunctionAuthDataWithContext(context_, &sambaSession::authData);
    api_.setPort(context_, kSmbPort);
    if (denyWriters_) {
      api_.setOptionOpenShareMode(context_, SMBC_SHAREMODE_DENY_WRITE);
    }
    if (!api_.setOptionProtocols(context_, "SMB2_02", "SMB3_11")) {
      const int error = errno;
      release();
      return std::unexpected(
          errorf("Samba server connection, error: %s",
                 {"setting the SMB dialects: " + platform::errnoText(error)}));
    }
    if (api_.initContext(context_) == nullptr) {
      const int error = errno;
      // An uninitialised context is freed without shutdown.
      api_.freeContext(context_, 0);
      context_ = nullptr;
      return std::unexpected(
          errorf("Samba server connection, error: %s",
                 {"setting up the SMB client: " + platform::errnoText(error)}));
    }
    return {};
  }

  // Unmounts, logs off and closes the connection, closing any file still
  // open on it. Errors are not reported. Runs once.
  void release() {
    if (context_ == nullptr) return;
    api_.freeContext(context_, 1);
    context_ = nullptr;
  }

 private:
  // Hands libsmbclient the credentials of the session that owns `context`:
  // the user name and password, no workgroup (domain).
  static void authData(SMBCCTX* context, const char*, const char*,
                       char* workgroup, int workgroupSize, char* user,
                       int userSize, char* password, int passwordSize) {
    copyField(workgroup, workgroupSize, "");
    auto api = smbClientApi();
    if (!api) return;
    const auto* self =
        static_cast<const sambaSession*>((*api)->getOptionUserData(context));
    if (self == nullptr) return;
    copyField(user, userSize, self->userName_);
    copyField(password, passwordSize, self->password_);
  }

  const SmbClientApi& api_;
  std::string userName_;
  std::string password_;
  bool denyWriters_;
  SMBCCTX* context_ = nullptr;
};

namespace {

// A file on a mounted share. It shares the session with the share's
// shareClose; once the session is released the file is closed with it.
class sambaFile final : public uniFile {
 public:
  sambaFile(std::shared_ptr<sambaSession> session, SMBCFILE* file)
      : session_(std::move(session)), file_(file) {}
  ~sambaFile() override { (void)Close(); }
  sambaFile(const sambaFile&) = delete;
  sambaFile& operator=(const sambaFile&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override {
    SMBCCTX* context = session_->context();
    if (file_ == nullptr || context == nullptr) return fail(closedText());
    if (buffer.empty()) return 0;
    const ssize_t n = session_->api().getFunctionRead(context)(
        context, file_, buffer.data(), buffer.size());
    if (n < 0) return fail(platform::errnoText(errno));
    if (n == 0) return std::unexpected(endOfFile());
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    SMBCCTX* context = session_->context();
    if (file_ == nullptr || context == nullptr) return fail(closedText());
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = session_->api().getFunctionWrite(context)(
          context, file_, bytes.data() + written, bytes.size() - written);
      if (n < 0) return fail(platform::errnoText(errno));
      if (n == 0) return fail("writing to a file on a share: nothing written");
      written += static_cast<std::size_t>(n);
    }
    return written;
  }

  Status Close() override {
    SMBCFILE* file = std::exchange(file_, nullptr);
    SMBCCTX* context = session_->context();
    if (file == nullptr || context == nullptr) return {};
    if (session_->api().getFunctionClose(context)(context, file) < 0) {
      return fail(platform::errnoText(errno));
    }
    return {};
  }

 private:
  static std::string closedText() { return "file already closed"; }

  std::shared_ptr<sambaSession> session_;
  SMBCFILE* file_;
};

// Opens `url` for one append, with the session's share mode that denies
// other writers, waiting as `policy` says while another writer holds the
// file; `seed` varies the pauses between writers.
Result<SMBCFILE*> openForAppend(sambaSession& session, const std::string& url,
                                int flags, const shareAppendPolicy& policy,
                                std::uint32_t seed) {
  SMBCCTX* context = session.context();
  if (context == nullptr) return fail("file already closed");
  busyBackoff backoff(policy.limit, seed);
  for (;;) {
    SMBCFILE* file = session.api().getFunctionOpen(context)(
        context, url.c_str(), flags, 0644);
    if (file != nullptr) return file;
    const int error = errno;
    if (!isSharingViolation(error)) return fail(platform::errnoText(error));
    const auto pause = backoff.next();
    if (!pause) {
      return fail("the file stayed in use by another writer for " +
                  std::to_string(policy.limit.count()) + " ms");
    }
    policy.clock.get().wait(*pause);
  }
}

// A file on a share that is appended to by many writers: each Write opens
// the file, writes at the end the server reports, and closes it again, so
// no handle is held between entries.
class sambaAppendFile final : public uniFile {
 public:
  sambaAppendFile(std::shared_ptr<sambaSession> session, std::string url,
                  int flags, shareAppendPolicy policy)
      : session_(std::move(session)),
        url_(std::move(url)),
        flags_(flags),
        policy_(policy),
        random_(std::random_device{}()) {}

  Result<std::size_t> Read(std::span<char>) override {
    return fail("reading a file that is appended to on a share");
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (closed_) return fail("file already closed");
    auto opened = openForAppend(*session_, url_, flags_, policy_,
                                static_cast<std::uint32_t>(random_()));
    if (!opened) return std::unexpected(opened.error());
    SMBCCTX* context = session_->context();
    const SmbClientApi& api = session_->api();
    SMBCFILE* file = *opened;
    // libsmbclient asks the server for the size of the open file here.
    if (api.getFunctionLseek(context)(context, file, 0, SEEK_END) < 0) {
      const int error = errno;
      (void)api.getFunctionClose(context)(context, file);
      return fail("finding the end of the file: " + platform::errnoText(error));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = api.getFunctionWrite(context)(
          context, file, bytes.data() + written, bytes.size() - written);
      if (n <= 0) {
        const int error = errno;
        (void)api.getFunctionClose(context)(context, file);
        return fail(n < 0 ? platform::errnoText(error)
                          : "writing to a file on a share: nothing written");
      }
      written += static_cast<std::size_t>(n);
    }
    if (api.getFunctionClose(context)(context, file) < 0) {
      return fail(platform::errnoText(errno));
    }
    return written;
  }

  Status Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<sambaSession> session_;
  std::string url_;
  int flags_;
  shareAppendPolicy policy_;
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

Result<sambaConnection> sambaConnect(const std::string& host,
                                     const std::string& share,
                                     const std::string& userName,
                                     const std::string& password,
                                     bool denyWriters) {
  const std::string where = shownShare(host, share, password);
  if (Status reachable = checkShareAddress(host, share, where); !reachable) {
    return std::unexpected(reachable.error());
  }
  auto api = smbClientApi();
  if (!api) return std::unexpected(api.error());
  auto session =
      std::make_shared<sambaSession>(**api, userName, password, denyWriters);
  if (auto opened = session->open(); !opened) {
    return std::unexpected(opened.error());
  }
  // Connecting, logging in and mounting happen at the first operation on the
  // share: the look-up of its root directory.
  SMBCCTX* context = session->context();
  struct stat root {};
  const std::string url = sambaUrl(host, share, "");
  if ((*api)->getFunctionStat(context)(context, url.c_str(), &root) < 0) {
    const int error = errno;
    session->release();
    return std::unexpected(
        errorf("Samba server connection, error: %s",
               {"connecting to " + where + ": " + platform::errnoText(error)}));
  }
  std::function<Status()> shareClose = [session]() -> Status {
    session->release();
    return {};
  };
  return sambaConnection{std::move(session), std::move(shareClose)};
}

Result<sambaOpened> sambaFiler(const uniFilerInput& input,
                               const shareAppendPolicy& policy) {
  auto path = sambaData(input.fileName);
  if (!path) return std::unexpected(path.error());
  const int mode = openMode(input);
  const bool append = (mode & kOpenAppend) != 0;
  auto connection = sambaConnect(path->host, path->share, input.userName,
                                 input.password, append);
  if (!connection) return std::unexpected(connection.error());
  const std::shared_ptr<sambaSession> session = connection->session;
  SMBCCTX* context = session->context();
  const std::string url = sambaUrl(path->host, path->share, path->fsPath);
  const auto failed = [&](const std::string& reason) {
    (void)connection->shareClose();
    return std::unexpected(
        errorf("opening a file on Samba share, error: %s",
               {redactFor(input, path->fsPath) + ": " + reason}));
  };
  if (append) {
    // The end of file is found anew for every entry, so the file is opened
    // without O_APPEND; the first open checks it and creates it if asked.
    const int flags = nativeFlags(mode) & ~(O_APPEND | O_TRUNC);
    auto opened =
        openForAppend(*session, url, flags, policy, std::random_device{}());
    if (!opened) return failed(opened.error().message());
    if (session->api().getFunctionClose(context)(context, *opened) < 0) {
      return failed(platform::errnoText(errno));
    }
    return sambaOpened{std::make_unique<sambaAppendFile>(
                           session, url, flags & ~O_TRUNC, policy),
                       std::move(connection->shareClose)};
  }
  SMBCFILE* file = session->api().getFunctionOpen(context)(
      context, url.c_str(), nativeFlags(mode), 0644);
  if (file == nullptr) return failed(platform::errnoText(errno));
  return sambaOpened{std::make_unique<sambaFile>(session, file),
                     std::move(connection->shareClose)};
}

}  // namespace vorlo
