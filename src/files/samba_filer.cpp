#include "files/samba_filer.h"

#include <memory>
#include <string>
#include <utility>

#include "common/format.h"
#include "files/messages.h"
#include "files/redact.h"
#include "files/samba_path.h"

namespace vorlo {

Result<sambaConnection> sambaConnect(
    const std::string& host, const std::string& share,
    const std::string& userName, const std::string& password,
    const platform::SharedAppendPolicy& policy) {
  const std::string where = shownShare(host, share, password);
  if (Status reachable = checkShareAddress(host, share, where); !reachable) {
    return std::unexpected(reachable.error());
  }
  auto connected =
      platform::connectShare(host, share, userName, password, policy);
  if (!connected) {
    return std::unexpected(errorf(
        kSambaConnectionError,
        {"connecting to " + where + ": " + connected.error().message()}));
  }
  std::shared_ptr<platform::ShareConnection> connection = std::move(*connected);
  std::function<Status()> shareClose = [connection]() -> Status {
    connection->release();
    return {};
  };
  return sambaConnection{std::move(connection), std::move(shareClose)};
}

Result<sambaOpened> sambaFiler(const uniFilerInput& input,
                               const platform::SharedAppendPolicy& policy) {
  auto path = sambaData(input.fileName);
  if (!path) return std::unexpected(path.error());
  auto connection = sambaConnect(path->host, path->share, input.userName,
                                 input.password, policy);
  if (!connection) return std::unexpected(connection.error());
  auto file = connection->share->open(path->fsPath, openMode(input));
  if (!file) {
    (void)connection->shareClose();
    return std::unexpected(errorf(
        kOpeningShareFileError,
        {redactFor(input, path->fsPath) + ": " + file.error().message()}));
  }
  return sambaOpened{std::move(*file), std::move(connection->shareClose)};
}

}  // namespace vorlo
