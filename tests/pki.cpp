#include "pki.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/build_settings.h"

namespace vorlo::test {
namespace {

TestPki makePki() {
  TestPki pki;
  std::filesystem::path ca = build::kInstallerCaFile;
  if (ca.empty())
    ca = std::filesystem::temp_directory_path() / "vorlo-test-pki/ca.pem";
  pki.dir = ca.parent_path();
  pki.caCert = ca;
  pki.serverCert = pki.dir / "server.pem";
  pki.serverKey = pki.dir / "server.key";
  pki.wrongHostCert = pki.dir / "wrong-host.pem";
  pki.wrongHostKey = pki.dir / "wrong-host.key";
  pki.untrustedCert = pki.dir / "untrusted.pem";
  pki.untrustedKey = pki.dir / "untrusted.key";

  // The same script makes the demo's certificates; it does nothing when the
  // directory holds a complete set and lets one run at a time work there.
  const std::string command = "bash '" UPDATER_TEST_SOURCE_DIR
                              "/scripts/demo/make_pki.sh' '" +
                              pki.dir.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "test certificates: command failed: %s\n",
                 command.c_str());
    std::abort();
  }
  // The CA file may sit elsewhere than the directory.
  if (ca != pki.dir / "ca.pem") {
    std::filesystem::copy_file(pki.dir / "ca.pem", ca,
                               std::filesystem::copy_options::update_existing);
  }
  return pki;
}

}  // namespace

const TestPki& testPki() {
  static const TestPki pki = makePki();
  return pki;
}

}  // namespace vorlo::test
