// Certificates for the tests' HTTPS servers, made with the openssl tool.
//
// The CA lies where the build told the installer client to look for extra CA
// certificates (the generated build settings), so the built updater trusts
// the servers that the tests start. The files are made once per build
// directory; a file lock keeps parallel test programs from racing.
#pragma once

#include <filesystem>

namespace vorlo::test {

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path caCert;      // the CA the updater trusts
  std::filesystem::path serverCert;  // localhost, 127.0.0.1, ::1; by caCert
  std::filesystem::path serverKey;
  std::filesystem::path wrongHostCert;  // wrong.example; signed by caCert
  std::filesystem::path wrongHostKey;
  std::filesystem::path untrustedCert;  // localhost; self-signed
  std::filesystem::path untrustedKey;
};

// The test certificates, made on first use. Aborts the test program when the
// openssl tool fails.
const TestPki& testPki();

}  // namespace vorlo::test
