// Files on SMB shares through libsmbclient (loaded at run time, see
// smbclient_api.h).
//
// Each share file gets a libsmbclient context of its own, and with it its
// own TCP connection, SMB session and mounted share. Freeing the context with
// shutdown unmounts the share, logs off and closes the connection.

#include "files/samba_filer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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

// Native open flags of an open mode.
int nativeFlags(int mode) {
  int flags = O_RDWR;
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
  sambaSession(const SmbClientApi& api, std::string userName,
               std::string password)
      : api_(api),
        userName_(std::move(userName)),
        password_(std::move(password)) {}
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

}  // namespace

Result<sambaConnection> sambaConnect(const std::string& host,
                                     const std::string& share,
                                     const std::string& userName,
                                     const std::string& password) {
  // The share as error texts name it, without its passwords.
  Redactor redactor;
  const std::string address = "\\\\" + host + "\\" + share;
  redactor.hideAddress(address, password);
  const std::string where = redactor.apply(address);
  if (host.empty()) {
    return std::unexpected(
        errorf("Samba server connection, error: %s",
               {"connecting to " + where + ": no host name"}));
  }
  // No port can be given: the server is always reached on port 445.
  if (host.find(':') != std::string::npos) {
    return std::unexpected(
        errorf("Samba server connection, error: %s",
               {"connecting to " + where + ": invalid host name"}));
  }
  if (share.empty()) {
    return std::unexpected(errorf("Samba server connection, error: %s",
                                  {"mounting " + where + ": no share name"}));
  }
  auto api = smbClientApi();
  if (!api) return std::unexpected(api.error());
  auto session = std::make_shared<sambaSession>(**api, userName, password);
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

Result<sambaOpened> sambaFiler(const uniFilerInput& input) {
  auto path = sambaData(input.fileName);
  if (!path) return std::unexpected(path.error());
  auto connection =
      sambaConnect(path->host, path->share, input.userName, input.password);
  if (!connection) return std::unexpected(connection.error());
  const std::shared_ptr<sambaSession>& session = connection->session;
  SMBCCTX* context = session->context();
  const std::string url = sambaUrl(path->host, path->share, path->fsPath);
  SMBCFILE* file = session->api().getFunctionOpen(context)(
      context, url.c_str(), nativeFlags(openMode(input)), 0644);
  if (file == nullptr) {
    const int error = errno;
    (void)connection->shareClose();
    return std::unexpected(errorf(
        "opening a file on Samba share, error: %s",
        {redactFor(input, path->fsPath) + ": " + platform::errnoText(error)}));
  }
  return sambaOpened{std::make_unique<sambaFile>(session, file),
                     std::move(connection->shareClose)};
}

}  // namespace vorlo
