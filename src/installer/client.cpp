#include "installer/client.h"

#include "common/build_settings.h"

namespace vorlo {

std::string installerBaseUrl() {
  return std::string("https://") + build::kInstallerHost + ":7777/api/v1/";
}

instClient::instClient(std::unique_ptr<HttpTransport> transport, logger& log,
                       Waiter& waiter, std::string baseUrl)
    : transport_(std::move(transport)),
      log_(log),
      waiter_(waiter),
      baseUrl_(std::move(baseUrl)) {}
instClient::~instClient() = default;
void instClient::setFileSystem(ReplacementFileSystem fileSystem) {
  fileSystem_ = std::move(fileSystem);
}
Status instClient::doRequest(const std::string&, std::string_view,
                             const InstallerRequest*, InstallerResponse&) {
  return fail("not built");
}
Status instClient::doGet(const std::string& link, InstallerResponse& response) {
  return doRequest(link, "GET", nullptr, response);
}
Status instClient::doPost(const std::string& link, const InstallerRequest& body,
                          InstallerResponse& response) {
  return doRequest(link, "POST", &body, response);
}
Result<std::optional<InstallerData>> instClient::getInstallerData() {
  return fail("not built");
}
void instClient::updateInstaller() {}
Result<InstallerResponse> instClient::doAction(
    std::string_view, const Integration&,
    std::initializer_list<std::string_view>) {
  return fail("not built");
}
std::unique_ptr<instClient> newClient(logger& log, Waiter& waiter) {
  TransportSettings settings;
  settings.extraCaFile = build::kInstallerCaFile;
  return std::make_unique<instClient>(newCurlTransport(settings), log, waiter);
}

}  // namespace vorlo
