#include "pki.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/build_settings.h"

namespace vorlo::test {
namespace {

void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    std::fprintf(stderr, "test certificates: command failed: %s\n",
                 command.c_str());
    std::abort();
  }
}

// Makes a key and a certificate for `subjectAltName`, signed by the CA.
void makeSigned(const std::filesystem::path& dir, const std::string& name,
                const std::string& commonName,
                const std::string& subjectAltName) {
  const std::string d = dir.string() + "/";
  run("openssl req -new -newkey rsa:2048 -nodes -keyout " + d + name +
      ".key -out " + d + name + ".csr -subj /CN=" + commonName);
  const std::string ext = d + name + ".ext";
  FILE* f = std::fopen(ext.c_str(), "w");
  std::fprintf(f,
               "subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n",
               subjectAltName.c_str());
  std::fclose(f);
  run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " +
      d + "ca.key -CAcreateserial -days 3650 -sha256 -extfile " + ext +
      " -out " + d + name + ".pem");
}

TestPki makePki() {
  TestPki pki;
  std::filesystem::path ca = build::kInstallerCaFile;
  if (ca.empty())
    ca = std::filesystem::temp_directory_path() / "vorlo-test-pki/ca.pem";
  pki.dir = ca.parent_path();
  std::filesystem::create_directories(pki.dir);
  pki.caCert = ca;
  pki.serverCert = pki.dir / "server.pem";
  pki.serverKey = pki.dir / "server.key";
  pki.wrongHostCert = pki.dir / "wrong-host.pem";
  pki.wrongHostKey = pki.dir / "wrong-host.key";
  pki.untrustedCert = pki.dir / "untrusted.pem";
  pki.untrustedKey = pki.dir / "untrusted.key";

  const std::string lockPath = (pki.dir / ".lock").string();
  const int lock = ::open(lockPath.c_str(), O_CREAT | O_RDWR, 0644);
  ::flock(lock, LOCK_EX);
  const auto done = pki.dir / ".complete";
  if (!std::filesystem::exists(done)) {
    const std::string d = pki.dir.string() + "/";
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 "
        "-keyout " +
        d + "ca.key -out " + ca.string() +
        " -subj /CN=Vorlo-Test-CA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    // The CA file may sit elsewhere than the directory; the signing steps
    // read it from the directory.
    if (ca != pki.dir / "ca.pem") {
      std::filesystem::copy_file(
          ca, pki.dir / "ca.pem",
          std::filesystem::copy_options::overwrite_existing);
    }
    makeSigned(pki.dir, "server", "localhost",
               "DNS:localhost,IP:127.0.0.1,IP:::1");
    makeSigned(pki.dir, "wrong-host", "wrong.example", "DNS:wrong.example");
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 "
        "-keyout " +
        d + "untrusted.key -out " + d +
        "untrusted.pem -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1");
    FILE* marker = std::fopen(done.c_str(), "w");
    std::fclose(marker);
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return pki;
}

}  // namespace

const TestPki& testPki() {
  static const TestPki pki = makePki();
  return pki;
}

}  // namespace vorlo::test
