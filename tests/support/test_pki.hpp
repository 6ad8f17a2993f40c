#pragma once
// A throwaway certificate authority and a server certificate it signed, for TLS tests.

#include <filesystem>
#include <string>

namespace ferrox::testing {

struct TestPKI {
  std::filesystem::path caFile;  // the CA certificate, PEM, to trust through SSL_CERT_FILE
  std::string certPem;           // server certificate for localhost, tunnel.test and 127.0.0.1
  std::string keyPem;            // its private key
};

// Writes the files into `dir` with the openssl command; throws when that fails.
TestPKI makeTestPKI(const std::filesystem::path& dir);

}  // namespace ferrox::testing
