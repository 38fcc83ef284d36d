// Files on SMB shares on Windows: the system's own SMB client, reached
// through the platform layer (platform/share.h), does what libsmbclient does
// elsewhere. Same checks, same messages.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/format.h"
#include "files/redact.h"
#include "files/samba_filer.h"
#include "files/samba_path.h"
#include "files/unifile.h"
#include "platform/share.h"

namespace vorlo {

// The system's connection to one share, held while a file on it is open.
class sambaSession {
 public:
  explicit sambaSession(std::unique_ptr<platform::ShareConnection> connection)
      : connection_(std::move(connection)) {}
  platform::ShareConnection& connection() { return *connection_; }

 private:
  std::unique_ptr<platform::ShareConnection> connection_;
};

// Every file opened for appending is written one entry at a time with other
// writers shut out (platform/file.h), so `denyWriters` needs nothing more here.
Result<sambaConnection> sambaConnect(const std::string& host,
                                     const std::string& share,
                                     const std::string& userName,
                                     const std::string& password,
                                     bool /*denyWriters*/) {
  const std::string where = shownShare(host, share, password);
  if (Status reachable = checkShareAddress(host, share, where); !reachable) {
    return std::unexpected(reachable.error());
  }
  auto connection = platform::connectShare(host, share, userName, password);
  if (!connection) {
    return std::unexpected(errorf(
        "Samba server connection, error: %s",
        {"connecting to " + where + ": " + connection.error().message()}));
  }
  auto session = std::make_shared<sambaSession>(std::move(*connection));
  std::function<Status()> shareClose = [session]() -> Status {
    session->connection().release();
    return {};
  };
  return sambaConnection{std::move(session), std::move(shareClose)};
}

// The platform layer waits out other writers of a shared log itself, with its
// own bound, so `policy` is not used here.
Result<sambaOpened> sambaFiler(const uniFilerInput& input,
                               const shareAppendPolicy& /*policy*/) {
  auto path = sambaData(input.fileName);
  if (!path) return std::unexpected(path.error());
  auto connection =
      sambaConnect(path->host, path->share, input.userName, input.password);
  if (!connection) return std::unexpected(connection.error());
  auto file =
      connection->session->connection().open(path->fsPath, openMode(input));
  if (!file) {
    (void)connection->shareClose();
    return std::unexpected(errorf(
        "opening a file on Samba share, error: %s",
        {redactFor(input, path->fsPath) + ": " + file.error().message()}));
  }
  return sambaOpened{std::move(*file), std::move(connection->shareClose)};
}

}  // namespace vorlo
