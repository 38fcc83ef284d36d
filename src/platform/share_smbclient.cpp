// Shares through libsmbclient (loaded at run time, see smbclient_api.h).
//
// Each connection is a libsmbclient context of its own, and with it its own
// TCP connection, SMB session and mounted share. Freeing the context with
// shutdown unmounts the share, logs off and closes the connection.
//
// libsmbclient's own O_APPEND cannot serve a shared log: it asks the server
// for the end of file once, at open, and then writes at its own offset, over
// what other writers added since. Appends are shared appends instead, whose
// exclusive open is an open under a share mode that denies other writers.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/messages.h"
#include "platform/open_flags_posix.h"
#include "platform/os_error.h"
#include "platform/samba_url.h"
#include "platform/share.h"
#include "platform/smbclient_api.h"

namespace vorlo::platform {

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

// The text of the error number libsmbclient left.
std::string lastSmbError() { return errnoText(errno); }

// One libsmbclient context: the connection, session and mounted share, and
// the credentials its login callback hands out. Released by release() or,
// at the latest, by the destructor; files opened on it hold it.
class SmbSession {
 public:
  SmbSession(const SmbClientApi& api, std::string userName,
             std::string password)
      : api_(api),
        userName_(std::move(userName)),
        password_(std::move(password)) {}
  ~SmbSession() { release(); }
  SmbSession(const SmbSession&) = delete;
  SmbSession& operator=(const SmbSession&) = delete;

  const SmbClientApi& api() const { return api_; }
  // The context, or nullptr once released.
  SMBCCTX* context() const { return context_; }

  // Makes and sets up the context. The connection is made by the first
  // operation on the share.
  Status open() {
    context_ = api_.newContext();
    if (context_ == nullptr) {
      return fail("creating an SMB client context: " + lastSmbError());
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
    api_.setFunctionAuthDataWithContext(context_, &SmbSession::authData);
    api_.setPort(context_, kSmbPort);
    if (!api_.setOptionProtocols(context_, "SMB2_02", "SMB3_11")) {
      const std::string text = lastSmbError();
      release();
      return fail("setting the SMB dialects: " + text);
    }
    if (api_.initContext(context_) == nullptr) {
      const std::string text = lastSmbError();
      // An uninitialised context is freed without shutdown.
      api_.freeContext(context_, 0);
      context_ = nullptr;
      return fail("setting up the SMB client: " + text);
    }
    return {};
  }

  // Opens `url`; with `denyWriters` under a share mode that lets other
  // openers read but not write.
  SMBCFILE* openFile(const std::string& url, int flags, bool denyWriters) {
    if (context_ == nullptr) return nullptr;
    api_.setOptionOpenShareMode(context_, denyWriters
                                              ? SMBC_SHAREMODE_DENY_WRITE
                                              : SMBC_SHAREMODE_DENY_NONE);
    return api_.getFunctionOpen(context_)(context_, url.c_str(), flags, 0644);
  }

  // Closes a file opened on this session; nothing once it is released.
  Status closeFile(SMBCFILE* file) {
    if (context_ == nullptr || file == nullptr) return {};
    if (api_.getFunctionClose(context_)(context_, file) < 0) {
      return fail(lastSmbError());
    }
    return {};
  }

  // Writes all of `bytes` to `file`.
  Status writeAll(SMBCFILE* file, std::string_view bytes) {
    if (context_ == nullptr) return fail(std::string(kFileAlreadyClosed));
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = api_.getFunctionWrite(context_)(
          context_, file, bytes.data() + written, bytes.size() - written);
      if (n < 0) return fail(lastSmbError());
      if (n == 0) return fail(std::string(kNothingWritten));
      written += static_cast<std::size_t>(n);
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
        static_cast<const SmbSession*>((*api)->getOptionUserData(context));
    if (self == nullptr) return;
    copyField(user, userSize, self->userName_);
    copyField(password, passwordSize, self->password_);
  }

  const SmbClientApi& api_;
  std::string userName_;
  std::string password_;
  SMBCCTX* context_ = nullptr;
};

// A file on a mounted share. Once the session is released the file is
// closed with it.
class SmbFile final : public uniFile {
 public:
  SmbFile(std::shared_ptr<SmbSession> session, SMBCFILE* file)
      : session_(std::move(session)), file_(file) {}
  ~SmbFile() override { (void)Close(); }
  SmbFile(const SmbFile&) = delete;
  SmbFile& operator=(const SmbFile&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override {
    SMBCCTX* context = session_->context();
    if (file_ == nullptr || context == nullptr) {
      return fail(std::string(kFileAlreadyClosed));
    }
    if (buffer.empty()) return 0;
    const ssize_t n = session_->api().getFunctionRead(context)(
        context, file_, buffer.data(), buffer.size());
    if (n < 0) return fail(lastSmbError());
    if (n == 0) return std::unexpected(endOfFile());
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (file_ == nullptr) return fail(std::string(kFileAlreadyClosed));
    if (Status written = session_->writeAll(file_, bytes); !written) {
      return std::unexpected(written.error());
    }
    return bytes.size();
  }

  Status Close() override {
    return session_->closeFile(std::exchange(file_, nullptr));
  }

 private:
  std::shared_ptr<SmbSession> session_;
  SMBCFILE* file_;
};

// A file opened for one entry of a shared append.
class SmbExclusiveFile final : public ExclusiveFile {
 public:
  SmbExclusiveFile(std::shared_ptr<SmbSession> session, SMBCFILE* file)
      : session_(std::move(session)), file_(file) {}
  ~SmbExclusiveFile() override { (void)close(); }
  SmbExclusiveFile(const SmbExclusiveFile&) = delete;
  SmbExclusiveFile& operator=(const SmbExclusiveFile&) = delete;

  // libsmbclient asks the server for the size of the open file here.
  Status seekToEnd() override {
    SMBCCTX* context = session_->context();
    if (context == nullptr) return fail(std::string(kFileAlreadyClosed));
    if (session_->api().getFunctionLseek(context)(context, file_, 0, SEEK_END) <
        0) {
      return fail(lastSmbError());
    }
    return {};
  }

  Status writeAll(std::string_view bytes) override {
    return session_->writeAll(file_, bytes);
  }

  Status close() override {
    return session_->closeFile(std::exchange(file_, nullptr));
  }

 private:
  std::shared_ptr<SmbSession> session_;
  SMBCFILE* file_;
};

class SmbShare final : public ShareConnection {
 public:
  SmbShare(std::shared_ptr<SmbSession> session, std::string host,
           std::string share, const SharedAppendPolicy& policy)
      : session_(std::move(session)),
        host_(std::move(host)),
        share_(std::move(share)),
        policy_(policy) {}
  ~SmbShare() override { release(); }
  SmbShare(const SmbShare&) = delete;
  SmbShare& operator=(const SmbShare&) = delete;

  Result<std::unique_ptr<uniFile>> open(const std::string& fsPath,
                                        int flags) override {
    const std::string url = sambaUrl(host_, share_, fsPath);
    if ((flags & kOpenAppend) != 0) {
      // The end of file is found anew for every entry, so the file is opened
      // without O_APPEND.
      const int native = posixOpenFlags(flags) & ~(O_APPEND | O_TRUNC);
      return openSharedAppend(exclusiveOpen(url, native), policy_);
    }
    SMBCFILE* file = session_->openFile(url, posixOpenFlags(flags), false);
    if (file == nullptr) return fail(lastSmbError());
    return std::make_unique<SmbFile>(session_, file);
  }

  Result<std::vector<std::string>> list(const std::string& fsPath) override {
    SMBCCTX* context = session_->context();
    if (context == nullptr) return fail(std::string(kFileAlreadyClosed));
    const SmbClientApi& api = session_->api();
    const std::string url = sambaUrl(host_, share_, fsPath);
    SMBCFILE* folder = api.getFunctionOpendir(context)(context, url.c_str());
    if (folder == nullptr) return fail(lastSmbError());
    // The whole listing comes with the open; readdir walks it.
    std::vector<std::string> names;
    while (const smbc_dirent* entry =
               api.getFunctionReaddir(context)(context, folder)) {
      if (entry->smbc_type == SMBC_FILE) names.emplace_back(entry->name);
    }
    (void)api.getFunctionClosedir(context)(context, folder);
    return names;
  }

  Result<bool> isFolder(const std::string& fsPath) override {
    SMBCCTX* context = session_->context();
    if (context == nullptr) return fail(std::string(kFileAlreadyClosed));
    struct stat info {};
    const std::string url = sambaUrl(host_, share_, fsPath);
    if (session_->api().getFunctionStat(context)(context, url.c_str(), &info) <
        0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return fail(lastSmbError());
    }
    return S_ISDIR(info.st_mode);
  }

  void release() override { session_->release(); }

 private:
  ExclusiveOpen exclusiveOpen(std::string url, int flags) const {
    return [session = session_, url = std::move(url),
            flags]() -> std::expected<std::unique_ptr<ExclusiveFile>,
                                      ExclusiveOpenFailure> {
      SMBCFILE* file = session->openFile(url, flags, true);
      if (file != nullptr) {
        return std::make_unique<SmbExclusiveFile>(session, file);
      }
      const int error = errno;
      if (session->context() == nullptr) {
        return std::unexpected(
            ExclusiveOpenFailure{Error(std::string(kFileAlreadyClosed))});
      }
      // libsmbclient reports a sharing violation (the file is open elsewhere
      // with a share mode that excludes this open) as EBUSY.
      return std::unexpected(
          ExclusiveOpenFailure{Error(errnoText(error)), error == EBUSY});
    };
  }

  std::shared_ptr<SmbSession> session_;
  std::string host_;
  std::string share_;
  SharedAppendPolicy policy_;
};

}  // namespace

Result<std::unique_ptr<ShareConnection>> connectShare(
    const std::string& host, const std::string& share,
    const std::string& userName, const std::string& password,
    const SharedAppendPolicy& policy) {
  auto api = smbClientApi();
  if (!api) return std::unexpected(api.error());
  auto session = std::make_shared<SmbSession>(**api, userName, password);
  if (Status opened = session->open(); !opened) {
    return std::unexpected(opened.error());
  }
  // Connecting, logging in and mounting happen at the first operation on the
  // share: the look-up of its root directory.
  SMBCCTX* context = session->context();
  struct stat root {};
  const std::string url = sambaUrl(host, share, "");
  if ((*api)->getFunctionStat(context)(context, url.c_str(), &root) < 0) {
    const std::string text = lastSmbError();
    session->release();
    return fail(text);
  }
  return std::make_unique<SmbShare>(std::move(session), host, share, policy);
}

}  // namespace vorlo::platform
