/*
 * Has the openssl command line make a CA, a server key with a signing request, and a certificate
 * signed by that CA. The files stay in the given directory; the server's pair is also read into
 * memory.
 */
#include "support/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ferrox::testing {

namespace {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TestPKI makeTestPKI(const std::filesystem::path& dir) {
  std::string d = dir.string();
  // The steps are joined with &&, so the first failure ends the script with its status. leaf.ext
  // comes first because the signing step takes the host names from it.
  std::string script =
      "cd '" + d +
      "' && "
      "printf "
      "'subjectAltName=DNS:localhost,DNS:tunnel.test,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' "
      "> leaf.ext && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=ferrox-test-ca -keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=localhost -keyout server.key -out server.csr && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile leaf.ext -out server.pem";
  // The parentheses send the output of every step to one log, which becomes the exception's text
  // on failure.
  std::string command = "(" + script + ") >'" + d + "/openssl.log' 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + slurp(dir / "openssl.log"));
  }
  return TestPKI{dir / "ca.pem", slurp(dir / "server.pem"), slurp(dir / "server.key")};
}

}  // namespace ferrox::testing
